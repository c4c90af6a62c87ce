# Warnings and platform flags for the project's own targets.
function(kv_project_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(WIN32)
    # The modules import nothing but system DLLs.
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++ -static)
    # <windows.h> without the parts that clash with the object model: OLE
    # (its own IErrorLog and VT_UNKNOWN), the user interface (a GetClassName
    # macro that renames the contract's operation) and min/max macros.
    target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX NOUSER)
  endif()
endfunction()

# A module library: the file is NAME.dll on every platform; on Linux its
# SONAME is that file name, so a later load by that name finds the loaded copy.
function(kv_module_library target)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${target})
  if(NOT WIN32)
    target_link_options(${target} PRIVATE -Wl,-soname,${target}.dll -Wl,-Bsymbolic)
    # A sanitizer's runtime lives in the executable that loads the library
    # (clang links it only there), so a sanitized library leaves its symbols
    # undefined until load.
    if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
  kv_project_target(${target})
endfunction()

# Linux builds are hardened as the distributions build their packages: a
# stack protector, checked string and memory functions, a read-only
# relocation table and every symbol bound at load. On by default, for every
# build type a user picks.
option(KV_HARDENING "Harden the Linux build (stack protector, _FORTIFY_SOURCE, RELRO, BIND_NOW)" ON)
if(NOT WIN32)
  # Executables are linked position-independent, as their code is compiled.
  include(CheckPIESupported)
  check_pie_supported()
endif()
set(KV_SANITIZED OFF)
if(CMAKE_C_FLAGS MATCHES "-fsanitize=" OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(KV_SANITIZED ON)
endif()

# fatprobe and the modules carry the C++ library (libstdc++) inside them on
# Linux: a process that maps libstdc++.so binds some 1,800 of its symbols at
# start, more instructions than all the rest of a probe of a small image.
# Each file's copy is hidden (the modules export their entry points only),
# and the unwinder (libgcc_s) stays shared, so that an exception still
# unwinds through one unwinder wherever it was thrown. Not under a
# sanitizer, whose runtime expects the shared library, nor where the
# compiler has no static libstdc++ built for shared objects (then the
# shared one is linked, as before).
option(KV_STATIC_CXX_RUNTIME "Link libstdc++ statically into fatprobe and the modules (Linux)" ON)
set(KV_STATIC_CXX_RUNTIME_LINKS OFF)
if(KV_STATIC_CXX_RUNTIME AND NOT WIN32 AND NOT KV_SANITIZED AND CMAKE_CXX_COMPILER_LOADED)
  if(NOT DEFINED KV_STATIC_CXX_RUNTIME_WORKS)
    # A shared object that throws and returns a string, linked as the
    # modules are: the static runtime must be built position-independent.
    set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/kv-static-runtime)
    file(WRITE ${dir}/probe.cpp [[
#include <stdexcept>
#include <string>
std::string Probe(const char* text) {
  if (text == nullptr) throw std::invalid_argument("none");
  return text;
}
]])
    separate_arguments(flags NATIVE_COMMAND "${CMAKE_CXX_FLAGS}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -fPIC -shared -static-libstdc++
                            ${dir}/probe.cpp -o ${dir}/probe.so
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      set(works ON)
    else()
      set(works OFF)
    endif()
    set(KV_STATIC_CXX_RUNTIME_WORKS ${works} CACHE INTERNAL "")
    message(STATUS "Linking libstdc++ statically into shared objects - ${works}")
  endif()
  set(KV_STATIC_CXX_RUNTIME_LINKS ${KV_STATIC_CXX_RUNTIME_WORKS})
endif()

# kv_static_cxx_runtime(target): libstdc++ linked into `target` where
# KV_STATIC_CXX_RUNTIME can.
function(kv_static_cxx_runtime target)
  if(KV_STATIC_CXX_RUNTIME_LINKS)
    target_link_options(${target} PRIVATE -static-libstdc++)
    # A library that can be unloaded frees its copy's buffers as it goes.
    get_target_property(type ${target} TYPE)
    if(type MATCHES "SHARED_LIBRARY|MODULE_LIBRARY")
      target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/StaticRuntimeRelease.cpp)
    endif()
  endif()
endfunction()

# A builder's own _FORTIFY_SOURCE (from dpkg-buildflags, say) wins.
string(TOUPPER "${CMAKE_BUILD_TYPE}" KV_BUILD_TYPE_UPPER)
set(KV_OWN_FORTIFY OFF)
if("${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS_${KV_BUILD_TYPE_UPPER}} ${CMAKE_CXX_FLAGS_${KV_BUILD_TYPE_UPPER}}"
   MATCHES "_FORTIFY_SOURCE")
  set(KV_OWN_FORTIFY ON)
endif()

# Warnings and platform flags for the project's own targets.

# The Windows architecture by the names Wine and the packages give it:
# win32 (x86, PE32) or win64 (x86-64, PE32+).
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KV_WINDOWS_ARCH win64)
  else()
    set(KV_WINDOWS_ARCH win32)
  endif()
endif()

function(kv_project_target target)
  # C and C++ only: a Windows target's version resource goes through windres.
  set(code "$<COMPILE_LANGUAGE:C,CXX>")
  target_compile_options(${target} PRIVATE "$<${code}:-Wall;-Wextra>")
  if(KV_WERROR)
    target_compile_options(${target} PRIVATE "$<${code}:-Werror>")
    # GCC 12 warns of overlapping copies inside libstdc++'s own string
    # concatenation at -O2 (GCC bug 105329): shown, but not an error.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
       AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-Wno-error=restrict>")
    endif()
  endif()
  if(NOT WIN32)
    # The same sources give the same files wherever they are built: no build
    # or source folder in __FILE__ or the debug information (whose build ID
    # the stripped file carries).
    target_compile_options(${target} PRIVATE
        "$<${code}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=;-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")
  endif()
  if(KV_HARDENING AND NOT WIN32)
    target_compile_options(${target} PRIVATE "$<${code}:-fstack-protector-strong>")
    # _FORTIFY_SOURCE checks only where the compiler optimises, and not
    # under a sanitizer, which checks the same calls itself and whose
    # interceptors the checked variants bypass. -U first: some compilers
    # define it already.
    if(NOT KV_SANITIZED AND NOT KV_OWN_FORTIFY)
      set(optimised "$<AND:${code},$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>")
      target_compile_options(${target} PRIVATE "$<${optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    endif()
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
    endif()
  endif()
  if(WIN32)
    # The modules import nothing but system DLLs.
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++ -static)
    # The same sources give the same files wherever they are built: no link
    # time stamp, and no build or source folder in __FILE__ or the debug
    # information (whose checksum the stripped file carries).
    target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--nxcompat)
    target_compile_options(${target} PRIVATE
        "$<${code}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=;-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")
    if(KV_WINDOWS_ARCH STREQUAL "win32")
      # The 32-bit build unwinds through DWARF tables and registers no SEH
      # handlers, which the image says (NO_SEH). (The 64-bit build unwinds
      # through the image's own exception directory, as x64 code must.)
      target_link_options(${target} PRIVATE -Wl,--no-seh)
    endif()
    # <windows.h> without the parts that clash with the object model: OLE
    # (its own IErrorLog and VT_UNKNOWN), the user interface (a GetClassName
    # macro that renames the contract's operation) and min/max macros.
    target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX NOUSER)
  endif()
endfunction()

# A module library: the file is NAME.dll on every platform; on Linux its
# SONAME is that file name, so a later load by that name finds the loaded copy.
# kv_module_library(target [EXPORTS name...]): EXPORTS, what a test module
# exports beside the entry points.
function(kv_module_library target)
  cmake_parse_arguments(M "" "" "EXPORTS" ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${target})
  if(NOT WIN32)
    target_link_options(${target} PRIVATE -Wl,-soname,${target}.dll -Wl,-Bsymbolic)
    # A sanitizer's runtime lives in the executable that loads the library
    # (clang links it only there), so a sanitized library leaves its symbols
    # undefined until load.
    if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
      # Its entry points and nothing else leave it. Hidden visibility keeps
      # the rest in already; the version script also binds what a compiler
      # emits as unique globals (inline variables of the standard library in
      # unoptimised builds), which visibility leaves out.
      set(exports GetModule GetModuleVersion ${M_EXPORTS})
      list(JOIN exports "; " exports)
      set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}-exports.map)
      file(WRITE ${map} "{\n  global: ${exports};\n  local: *;\n};\n")
      target_link_options(${target} PRIVATE -Wl,--version-script=${map})
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    endif()
    kv_static_cxx_runtime(${target})
  endif()
  kv_project_target(${target})
endfunction()

# kv_shipped_binary(target DESCRIPTION text)
#   A file that the packages ship. On Windows it carries a version resource
#   naming this project, and leaves the build stripped, its debug information
#   in NAME.debug beside it (found by debuggers through .gnu_debuglink; not
#   installed).
function(kv_shipped_binary target)
  cmake_parse_arguments(S "" "DESCRIPTION" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(KV_RC_FILETYPE VFT_APP)
    set(KV_RC_FILENAME ${name}.exe)
  else()
    set(KV_RC_FILETYPE VFT_DLL)
    set(KV_RC_FILENAME ${name}.dll)
  endif()
  set(KV_RC_DESCRIPTION "${S_DESCRIPTION}")
  set(KV_RC_INTERNALNAME ${name})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})

  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy for the target is needed to strip ${target}")
  endif()
  # objcopy stamps the PE files it writes with the time unless
  # SOURCE_DATE_EPOCH names one: 0, as the linker leaves it.
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
  add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${objcopy} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${objcopy} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
              $<TARGET_FILE:${target}>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
      COMMENT "Stripping ${target}, its debug information kept beside it in a .debug file"
      VERBATIM)
endfunction()

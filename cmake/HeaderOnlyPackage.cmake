# kv_header_only_package(package target folder): finds a header-only
# library installed as a CMake package (CLI11, nlohmann_json), whose
# headers lie under <include>/<folder>.
#
# A native build uses the package as it is. A cross build finds the same
# package among the build machine's (the headers are the same for every
# target), but puts on the include path only the library's own folder,
# through a link in the build tree: the build machine's whole include
# folder holds its C library's headers, which are not the target's.
function(kv_header_only_package package target folder)
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(${package} REQUIRED)
    return()
  endif()
  find_package(${package} REQUIRED NO_CMAKE_FIND_ROOT_PATH PATHS /usr /usr/local)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(root "")
  foreach(dir IN LISTS dirs)
    if(NOT root AND EXISTS ${dir}/${folder})
      set(root ${dir})
    endif()
  endforeach()
  if(NOT root)
    message(FATAL_ERROR "${package}: no ${folder}/ in its include folders (${dirs})")
  endif()
  set(headers ${CMAKE_BINARY_DIR}/host-headers/${package})
  file(MAKE_DIRECTORY ${headers})
  file(CREATE_LINK ${root}/${folder} ${headers}/${folder} SYMBOLIC)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${headers})
  message(STATUS "${package} ${${package}_VERSION}: the headers of ${root}/${folder}")
endfunction()

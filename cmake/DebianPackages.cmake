# The three Debian packages of the native install, one per install component:
#   kvfatanalyser      runtime: the module and its siblings, in their private
#                      folder (KV_MODULE_INSTALL_DIR), and README.md
#   kvfatanalyser-dev  dev: the header, the CMake package, the pkg-config file
#                      and the example hosts
#   fatprobe           fatprobe: the tool and its manual page
# Each carries /usr/share/doc/<package>/copyright (made from LICENSE) and
# changelog.Debian.gz (cmake/debian/changelog, whose top entry names the
# package version and its maintainer).

# The top entry of the changelog: "kvfatanalyser (VERSION-REVISION) ..." and
# its trailer " -- NAME <ADDRESS>  DATE".
set(KV_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${KV_DEBIAN_DIR}/changelog ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${KV_DEBIAN_DIR}/changelog KV_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KV_CHANGELOG_TOP MATCHES "^kvfatanalyser \\(([^ -]+)-([A-Za-z0-9.+~]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: its first line is not 'kvfatanalyser (VERSION-REVISION) ...'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog: its top entry is for ${CMAKE_MATCH_1}, the project is "
                      "${PROJECT_VERSION}; add an entry for ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
file(STRINGS ${KV_DEBIAN_DIR}/changelog KV_CHANGELOG_TRAILER REGEX "^ -- " LIMIT_COUNT 1)
if(NOT KV_CHANGELOG_TRAILER MATCHES "^ -- ([^<>]+ <[^<> ]+@[^<> ]+>)  ")
  message(FATAL_ERROR "cmake/debian/changelog: no ' -- NAME <ADDRESS>  DATE' trailer in its top entry")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CMAKE_MATCH_1}")

# copyright in the machine-readable format, its licence text that of LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE KV_LICENCE_LINES)
set(KV_COPYRIGHT_LINE "")
set(KV_LICENCE_TEXT "")
set(KV_IN_TERMS OFF)
foreach(line IN LISTS KV_LICENCE_LINES)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(KV_COPYRIGHT_LINE "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Permission is hereby granted")
    set(KV_IN_TERMS ON)
  endif()
  if(KV_IN_TERMS)
    if(line STREQUAL "")
      string(APPEND KV_LICENCE_TEXT " .\n")
    else()
      string(APPEND KV_LICENCE_TEXT " ${line}\n")
    endif()
  endif()
endforeach()
if(KV_COPYRIGHT_LINE STREQUAL "" OR KV_LICENCE_TEXT STREQUAL "")
  message(FATAL_ERROR "LICENSE: no 'Copyright (c) ...' line or no licence terms")
endif()
set(KV_DEBIAN_BUILD ${PROJECT_BINARY_DIR}/debian)
file(WRITE ${KV_DEBIAN_BUILD}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: KvFatAnalyser

Files: *
Copyright: ${KV_COPYRIGHT_LINE}
License: Expat
${KV_LICENCE_TEXT}")
# -n: no name or time stamp inside, so that every build writes the same bytes.
find_program(KV_GZIP gzip REQUIRED)
execute_process(COMMAND ${KV_GZIP} -9nc INPUT_FILE ${KV_DEBIAN_DIR}/changelog
                OUTPUT_FILE ${KV_DEBIAN_BUILD}/changelog.Debian.gz RESULT_VARIABLE KV_GZIP_STATUS)
if(NOT KV_GZIP_STATUS EQUAL 0)
  message(FATAL_ERROR "gzip of cmake/debian/changelog failed: ${KV_GZIP_STATUS}")
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev fatprobe)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kvfatanalyser)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME kvfatanalyser-dev)
set(CPACK_DEBIAN_FATPROBE_PACKAGE_NAME fatprobe)
# lintian's overrides, one file per package, each override with its reason.
file(WRITE ${KV_DEBIAN_BUILD}/lintian-overrides
"# The packages are made by the project itself, not uploaded to Debian: no
# bug asking for them exists for the first changelog entry to close.
initial-upload-closes-no-bugs
")
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  # Only the component installs of the packages lay these out; a plain
  # install keeps README.md and LICENSE.
  install(FILES ${KV_DEBIAN_BUILD}/copyright ${KV_DEBIAN_BUILD}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${KV_DEBIAN_BUILD}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The package names and file names as Debian writes them:
# NAME_VERSION-REVISION_ARCH.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The packages' copies lose their symbols; the build keeps its own.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_FATPROBE_PACKAGE_SECTION utils)
# The -dev package and fatprobe need the runtime of the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_FATPROBE_DEPENDS runtime)
# The libraries each package's files link (the C and C++ runtimes; for
# fatprobe the image-format libraries too) are found from the files
# themselves, where Debian's tool for that is at hand.
find_program(KV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  set(CPACK_DEBIAN_FATPROBE_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
# fatprobe loads the container and digest libraries at run time
# (KV_FATPROBE_LOADED_FILES), which dpkg-shlibdeps does not see: it depends
# on the package of each by name, after what shlibdeps finds.
find_program(KV_DPKG_QUERY dpkg-query)
set(KV_LOADED_PACKAGES "")
foreach(file IN LISTS KV_FATPROBE_LOADED_FILES)
  if(KV_DPKG_QUERY)
    execute_process(COMMAND ${KV_DPKG_QUERY} -S ${file} OUTPUT_VARIABLE owner ERROR_QUIET
                    RESULT_VARIABLE status)
    if(status EQUAL 0 AND owner MATCHES "^([a-z0-9][a-z0-9.+-]+)[:,]")
      list(APPEND KV_LOADED_PACKAGES ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES KV_LOADED_PACKAGES)
if(KV_LOADED_PACKAGES)
  list(JOIN KV_LOADED_PACKAGES ", " KV_LOADED_PACKAGES)
  if(CPACK_DEBIAN_FATPROBE_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_FATPROBE_PACKAGE_DEPENDS ", ")
  endif()
  string(APPEND CPACK_DEBIAN_FATPROBE_PACKAGE_DEPENDS "${KV_LOADED_PACKAGES}")
endif()

# Each package's own synopsis (the first line) and description. The
# project's summary, which CPack would put above each, is dropped for the
# Debian generator in CPackOptions.cmake.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "FAT volume analyser module for disk and partition programs
KvFATFileSystemAnalyser.dll tells a host program what lies at a sector of a
disk: a FAT12, FAT16 or FAT32 volume with its label, serial and layout, a
BitLocker or UDF volume, or nothing known. It loads its sibling modules
Error.dll, Thread.dll and KvCommon.dll from its own folder.
The modules live in a private folder, off the library search path; hosts
load the analyser module by its full path.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "FAT volume analyser module - development files
The public header KvFatAnalyser.h, the whole binary interface of the FAT
volume analyser module for C++11 and C99 hosts, with a CMake package
(KvFatAnalyser::KvFatAnalyser, KvFatAnalyser_MODULE) and a pkg-config file
(kvfatanalyser, variable moduledir) that name the installed module, and
example hosts in C and C++.")
set(CPACK_DEBIAN_FATPROBE_DESCRIPTION "find FAT, BitLocker and UDF volumes on disk images and block devices
fatprobe reads a disk image (raw, split raw and, through their libraries,
EWF, VMDK, VHD, VHDX and QCOW2) or a block device, follows its partition table
and lists each volume with its type, label, serial and layout, as a table
or as JSON, through the FAT volume analyser module. It opens what it reads
read-only and never writes to it.")

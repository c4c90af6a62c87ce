# What `cmake --install` lays out beside the targets (each installs itself
# from its own folder, KV_MODULE_INSTALL_DIR from InstallLayout.cmake), and
# the packages cpack makes of it: three Debian packages of the native
# install, one per component (runtime: the modules; dev: what a host is
# built with; fatprobe), and a ZIP of the whole Windows one
# (named for its architecture).
include(CMakePackageConfigHelpers)

if(WIN32)
  set(KV_DOC_INSTALL_DIR .)
  set(KV_PC_LIBS "")
else()
  set(KV_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvfatanalyser)
  set(KV_PC_LIBS "-ldl")
endif()
set(KV_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KvFatAnalyser)
set(KV_PC_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package: KvFatAnalyser::KvFatAnalyser, relocatable.
configure_package_config_file(cmake/KvFatAnalyserConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KvFatAnalyserConfig.cmake
    INSTALL_DESTINATION ${KV_CMAKE_INSTALL_DIR}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR KV_MODULE_INSTALL_DIR)
# Same major version; the host's bitness must be the module's.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KvFatAnalyserConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KvFatAnalyserConfig.cmake
              ${PROJECT_BINARY_DIR}/KvFatAnalyserConfigVersion.cmake
        DESTINATION ${KV_CMAKE_INSTALL_DIR} COMPONENT dev)

# The pkg-config file, relocatable through ${pcfiledir}.
file(RELATIVE_PATH KV_PC_PREFIX /prefix/${KV_PC_INSTALL_DIR} /prefix)
string(REGEX REPLACE "/$" "" KV_PC_PREFIX "${KV_PC_PREFIX}")
configure_file(cmake/kvfatanalyser.pc.in ${PROJECT_BINARY_DIR}/kvfatanalyser.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvfatanalyser.pc DESTINATION ${KV_PC_INSTALL_DIR} COMPONENT dev)

if(WIN32)
  # The toolchain files the build used, for a host author's own cross-build
  # against the unpacked ZIP (CMAKE_PREFIX_PATH names it).
  install(FILES cmake/mingw-w64.cmake cmake/mingw-i686.cmake cmake/mingw-x86_64.cmake
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/kvfatanalyser/toolchains COMPONENT dev)
endif()
install(FILES README.md DESTINATION ${KV_DOC_INSTALL_DIR} COMPONENT runtime)
# The Debian packages carry the licence in their copyright files instead.
install(FILES LICENSE DESTINATION ${KV_DOC_INSTALL_DIR} COMPONENT licence)

# A project that builds this one inside itself makes its own packages.
if(NOT KV_TOP_LEVEL)
  return()
endif()
set(CPACK_PACKAGE_NAME kvfatanalyser)
set(CPACK_PACKAGE_VENDOR "The KvFatAnalyser authors")
set(CPACK_PACKAGE_CONTACT "The KvFatAnalyser authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
if(WIN32)
  # The Windows files are stripped as they are built (kv_shipped_binary).
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_GENERATOR ZIP)
  # Named for its architecture: a 64-bit host loads only the win64 module.
  set(CPACK_PACKAGE_FILE_NAME kvfatanalyser-${PROJECT_VERSION}-${KV_WINDOWS_ARCH})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  include(${PROJECT_SOURCE_DIR}/cmake/DebianPackages.cmake)
endif()
include(CPack)

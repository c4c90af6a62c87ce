# What both MinGW-w64 cross-builds share; cmake/mingw-i686.cmake and
# cmake/mingw-x86_64.cmake set CMAKE_SYSTEM_PROCESSOR, KV_MINGW_PREFIX and
# KV_WINE_ARCH (the Wine prefix the tests run in: win32 or win64) first.
# The -posix flavour of the compilers provides std::thread and std::mutex;
# its winpthread, libgcc and libstdc++ are linked statically into every
# library and executable (cmake/ProjectOptions.cmake), so a module imports
# only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_PREFIX}-windres)
set(CMAKE_AR ${KV_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KV_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")
# Used by the tests that read a library's import and export tables.
set(KV_OBJDUMP ${KV_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for the target's PE files")

# The target's own files: MinGW-w64's folder, and each folder named in
# CMAKE_PREFIX_PATH (an unpacked ZIP of this project, say), which is then
# searched as it is rather than under MinGW-w64's.
set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under Wine through this wrapper, told the prefix's
# architecture: named explicitly by the project's test registration, and as
# CMake's emulator for any test or build step whose command is a target of
# this build.
# this build. (The copy of these files in a ZIP has no wrapper beside it.)
get_filename_component(KV_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
if(EXISTS ${KV_WINE_RUN})
  set(KV_TEST_RUNNER ${KV_WINE_RUN} ${KV_WINE_ARCH} CACHE STRING "Command that runs a test executable")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_WINE_RUN} ${KV_WINE_ARCH})
endif()

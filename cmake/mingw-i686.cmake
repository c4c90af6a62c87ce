# Cross-build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686).
# The -posix flavour of the compilers provides std::thread and std::mutex;
# its winpthread, libgcc and libstdc++ are linked statically into every
# library and executable (cmake/ProjectOptions.cmake), so a module imports
# only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KV_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_PREFIX}-windres)
set(CMAKE_AR ${KV_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KV_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")
# Used by the tests that read a library's import and export tables.
set(KV_OBJDUMP ${KV_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for the target's PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under Wine through this wrapper: named explicitly by
# the project's test registration, and as CMake's emulator for any test or
# build step whose command is a target of this build.
get_filename_component(KV_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
set(KV_TEST_RUNNER ${KV_WINE_RUN} CACHE STRING "Command that runs a test executable")
set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_WINE_RUN})

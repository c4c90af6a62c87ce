# Cross-build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686),
# tested under Wine in a 32-bit prefix.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KV_MINGW_PREFIX i686-w64-mingw32)
set(KV_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# Where `cmake --install` and the packages put things, and the RUNPATHs that
# find the modules there.
#
# The modules keep Windows names (Error.dll, Thread.dll), so on Linux they
# live in a private folder, lib/<libdir>/kvfatanalyser, off the loader's
# default search path: no other process's dlopen("Error.dll") finds them,
# and a private copy of the module without its siblings never maps these.

# On a multiarch system (Debian and its derivatives) libraries go to
# lib/<triplet> under any prefix, as the distribution's own packages do, so a
# plain install lays out the same tree as the packages. A builder's own
# CMAKE_INSTALL_LIBDIR wins.
if(NOT WIN32 AND NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
      "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE})")
endif()
include(GNUInstallDirs)

# The modules: the private folder on Linux, bin/ beside fatprobe.exe on
# Windows (where a library is looked for beside the program that loads it).
if(WIN32)
  set(KV_MODULE_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(KV_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/kvfatanalyser)
  # fatprobe's way from bin/ to the private folder, whatever the two are.
  file(RELATIVE_PATH KV_FATPROBE_MODULE_RPATH ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_FULL_LIBDIR}/kvfatanalyser)
  set(KV_FATPROBE_MODULE_RPATH "$ORIGIN/${KV_FATPROBE_MODULE_RPATH}")

  # A library's RUNPATH names its own folder, never the current directory
  # (the module opens its siblings by full paths itself).
  set(CMAKE_BUILD_RPATH "$ORIGIN")
  set(CMAKE_INSTALL_RPATH "$ORIGIN")
  # Built files get the install RUNPATH as it stands: a build RUNPATH that
  # CMake pads with empty entries (":") for the install-time rewrite would
  # make the loader search the current directory.
  set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
  add_link_options(-Wl,--enable-new-dtags)
endif()

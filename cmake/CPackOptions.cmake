# Read by cpack once per generator, after it has set CPACK_GENERATOR.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Each Debian package's description starts with its own synopsis
  # (CPACK_DEBIAN_<COMPONENT>_DESCRIPTION); CPack would put the project's
  # summary above it as well.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()

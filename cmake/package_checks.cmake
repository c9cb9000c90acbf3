# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(GRABBERS_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT GRABBERS_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "no Debian package made: dpkg-shlibdeps is missing, without which it "
      "would not depend on the libraries it needs; install it (scripts/install-packages.sh "
      "build, or apt-get install dpkg-dev) and package again")
  endif()
endif()

# Man pages and the Debian package that carries both programs.
#
#   cmake --build <build> && cpack -G DEB --config <build>/CPackConfig.cmake -B <out>
#
# or `cmake --build <build> --target package`, which leaves the .deb in the build tree. Either needs
# dpkg-shlibdeps (package dpkg-dev, in the build group of scripts/install-packages.sh).

set(GRABBERS_PACKAGE_NAME grabbers)
set(GRABBERS_PACKAGE_MAINTAINER "grabbers developers <grabbers@example.org>"
  CACHE STRING "Maintainer field of the Debian package: \"Name <address>\"")

# --- Man pages ---------------------------------------------------------------------------------
# Debian policy wants them compressed with gzip -9n: best compression, and no name or timestamp in
# the header, so that the same page always gives the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)

set(GRABBERS_MAN_PAGES micgrab.1 camgrab.1)
set(compressed_man_pages)
foreach(page IN LISTS GRABBERS_MAN_PAGES)
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${GZIP_EXECUTABLE} -9nc ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing man page ${page}"
    VERBATIM)
  list(APPEND compressed_man_pages ${compressed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${compressed_man_pages})
install(FILES ${compressed_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# --- What Debian wants beside the programs -------------------------------------------------------
# The copyright file and a changelog, in /usr/share/doc/<package>.
set(GRABBERS_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${GRABBERS_PACKAGE_NAME})
string(TIMESTAMP GRABBERS_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP GRABBERS_PACKAGE_YEAR "%Y" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in
  ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
    > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${GRABBERS_PACKAGE_DOCDIR})

# --- The Debian package --------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${GRABBERS_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${GRABBERS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console recorders for the microphone and the camera")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Two small recorders that write into the current working directory until
they are told to stop.
.
micgrab records the default audio capture device through OpenAL into
Capture.wav (22050 Hz, mono, 16-bit PCM) until a key is pressed.
.
camgrab shows camera 0 in a window through OpenCV, with a dot placed by a
mouse click, and records it into RadAruz.avi (320x240 Motion JPEG) until q
is pressed in the window.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GRABBERS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Depends from the libraries the installed programs link (dpkg-shlibdeps): OpenAL, the OpenCV
# modules, libX11 and the C and C++ runtimes, each with the version the build saw. Without
# dpkg-shlibdeps CPack would still make a package, naming only the GStreamer plugins: one that
# installs and then cannot start. The check runs when the package is made, not when the build is
# configured, so that dpkg-dev installed in between is found.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_checks.cmake)

# camgrab's writer is OpenCV's GStreamer one, made of elements from these plugin sets (which no
# library the programs link names): videoconvert and appsrc, avenc_mjpeg, avimux and filesink.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-libav, gstreamer1.0-plugins-good")

# The build type keeps debugging information; the package ships the programs without it.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

include(CPack)

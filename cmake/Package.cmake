# The Debian package (cpack -G DEB in the build folder): everything cmake/Install.cmake installs,
# below /usr, with the Debian documentation files. Its dependencies are the shared libraries'
# packages as dpkg-shlibdeps finds them, and the run-time parts no library names: the QML
# modules the pages import and the windowing plug-ins.
set(WENDRO_PACKAGE_MAINTAINER "Wendro LAN <${WENDRO_PRIVACY_CONTACT_EMAIL}>")

# Debian's documentation of a package: its copyright, and a change log compressed as lintian
# expects (gzip -9n: no name, no time stamp).
configure_file(${CMAKE_SOURCE_DIR}/assets/linux/changelog.in ${CMAKE_BINARY_DIR}/assets/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/assets/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/assets/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/assets/changelog
  VERBATIM)
add_custom_target(wendro_package_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/assets/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/assets/linux/copyright ${CMAKE_BINARY_DIR}/assets/changelog.gz
  DESTINATION share/doc/wendro-lan)

set(CPACK_GENERATOR DEB)
# The program's files only: the source install's remover and record (cmake/Install.cmake) are
# not the package's. This also leaves the build folder's install_manifest.txt alone.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};program;/")
set(CPACK_PACKAGE_NAME wendro-lan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Wendro LAN")
set(CPACK_PACKAGE_CONTACT "${WENDRO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send files, folders and text to computers on the local network")
# The long description below the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Wendro LAN moves files, folders and short texts between computers on one
local network, with no account and no cloud. Nearby devices find each other;
the receiver accepts an offer into a folder of their choice, the content is
verified with BLAKE3, and an interrupted transfer resumes later.
.
Link Sharing serves a file or folder to any browser on the network for 30
minutes, with a QR code. The program keeps a transfer history, a directory
of devices and groups, a network diagnostics page, and speaks Simplified
Chinese and English.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps looks for the private libraries in the staged tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# The program speaks Chinese and carries no font for it, so a CJK font is a dependency, not a
# recommendation (many systems install without those): Noto CJK, or one of Debian's smaller
# Chinese fonts that a system may have already.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qt6-qpa-plugins, fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei | fonts-arphic-uming")
# Qt's own dialogs speak the chosen language with its translations. On a Wayland desktop the
# program runs through XWayland (see host/platform/display_platform.h) and needs only the X11
# plugin it depends on; the Wayland plugin is for a desktop that has no XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, qt6-wayland")
include(CPack)

# Last of all the install rules: the source install's remover, then the record of everything
# installed, which lists the remover too.
configure_file(${CMAKE_SOURCE_DIR}/cmake/uninstall.sh.in ${CMAKE_BINARY_DIR}/uninstall.sh @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/uninstall.sh DESTINATION ${WENDRO_PRIVATE_LIBDIR} COMPONENT source_install)
install(CODE "
  set(WENDRO_RECORD_STEP end)
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_record.cmake\")"
  COMPONENT source_install)

# The Debian package of the installer (cpack -G DEB, driven by scripts/package): the executable, its
# manifest, the desktop integration and the files Debian's policy asks of every package. Its version,
# revision and maintainer are the build settings ZOLTA_VERSION, ZOLTA_PACKAGE_RELEASE and
# ZOLTA_PACKAGE_MAINTAINER (cmake/BuildSettings.cmake).

set(_linux ${CMAKE_SOURCE_DIR}/resources/linux)

install(FILES ${_linux}/zolta-installer.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_linux}/zolta-installer.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(${_linux}/com.zolta.installer.metainfo.xml ${CMAKE_BINARY_DIR}/package/com.zolta.installer.metainfo.xml
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/com.zolta.installer.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

zolta_debian_files(zolta-installer Unspecified ${_linux}/changelog "to install and update the ZoltaNext client")
zolta_package_gzip(${_linux}/zolta-installer.1 zolta-installer.1)
install(FILES ${CMAKE_BINARY_DIR}/package/zolta-installer.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_linux}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME zolta-installer)

set(CPACK_GENERATOR DEB)
# Only the installer's own install rules: the vendor's tools (component release-tools) are a package of their
# own, zolta-release-tools (cmake/ReleaseToolsPackage.cmake).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_PACKAGE_NAME zolta-installer)
set(CPACK_PACKAGE_VERSION ${ZOLTA_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZOLTA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installer and updater of the ZoltaNext client")
# Lines of at most 80 columns, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "Downloads the ZoltaNext client over HTTPS (resumable across pauses, network\n"
    "failures and restarts), checks its size and SHA-256, verifies the signed\n"
    "application and installs it in the user's Applications folder.\n"
    "A running client hands its updates over to it: it waits for the client to\n"
    "quit, swaps the new version in with a backup and rollback, and starts the\n"
    "client again.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZOLTA_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from what the executable links (dpkg-shlibdeps), libsquashfs1 for the disk images
# among them; the one program it runs, cp, comes with coreutils, which every system has.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

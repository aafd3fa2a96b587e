# The Debian package of the installer (cpack -G DEB, driven by scripts/package): the executable, its
# manifest, the desktop integration and the files Debian's policy asks of every package. Its version,
# revision and maintainer are the build settings ZOLTA_VERSION, ZOLTA_PACKAGE_RELEASE and
# ZOLTA_PACKAGE_MAINTAINER (cmake/BuildSettings.cmake).

set(_linux ${CMAKE_SOURCE_DIR}/resources/linux)
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/zolta-installer)

install(FILES ${_linux}/zolta-installer.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_linux}/zolta-installer.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(${_linux}/com.zolta.installer.metainfo.xml ${CMAKE_BINARY_DIR}/package/com.zolta.installer.metainfo.xml
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/com.zolta.installer.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian keeps the copyright plain and the changelog and manual page compressed, without a time stamp
# (gzip -n), so that the package is the same whenever it is built.
find_program(ZOLTA_GZIP gzip REQUIRED)
function(zolta_package_gzip source name)
  configure_file(${source} ${CMAKE_BINARY_DIR}/package/${name} @ONLY)
  execute_process(COMMAND ${ZOLTA_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/package/${name}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
endfunction()
zolta_package_gzip(${_linux}/changelog changelog.Debian)
zolta_package_gzip(${_linux}/zolta-installer.1 zolta-installer.1)
configure_file(${_linux}/copyright ${CMAKE_BINARY_DIR}/package/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/copyright ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz
        DESTINATION ${_doc})
install(FILES ${CMAKE_BINARY_DIR}/package/zolta-installer.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_linux}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME zolta-installer)

set(CPACK_GENERATOR DEB)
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

# The Debian package of the vendor's tools, zolta-release-tools: zolta-release, zolta-codesign, their manual
# pages and Debian's files. It is a second CPack configuration of the same build tree, of the install
# component release-tools only; scripts/package makes it with `cpack --config` beside the installer's.

zolta_debian_files(zolta-release-tools release-tools ${CMAKE_SOURCE_DIR}/resources/linux/release-tools.changelog
                   "to make and sign releases of the ZoltaNext client")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ReleaseToolsCPackConfig.cmake.in
               ${CMAKE_BINARY_DIR}/ReleaseToolsCPackConfig.cmake @ONLY)

# The files Debian's policy asks of every package, made for each of the project's Debian packages (the
# installer's and the vendor's tools') from the templates in resources/linux/.

find_program(ZOLTA_GZIP gzip REQUIRED)

# zolta_package_gzip(SOURCE NAME): configures SOURCE into <build>/package/NAME and compresses it beside,
# NAME.gz. Debian keeps changelogs and manual pages compressed, without a time stamp (gzip -n), so that a
# package is the same whenever it is built.
function(zolta_package_gzip source name)
  configure_file(${source} ${CMAKE_BINARY_DIR}/package/${name} @ONLY)
  execute_process(COMMAND ${ZOLTA_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/package/${name}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# zolta_debian_files(PACKAGE COMPONENT CHANGELOG PURPOSE): installs, in COMPONENT, the package's plain
# copyright (its licence naming what Zolta distributes it for, PURPOSE) and its compressed changelog.
function(zolta_debian_files package component changelog purpose)
  set(ZOLTA_DEB_PACKAGE ${package})
  set(ZOLTA_DEB_PURPOSE "${purpose}")
  set(_linux ${CMAKE_SOURCE_DIR}/resources/linux)
  zolta_package_gzip(${changelog} ${package}/changelog.Debian)
  configure_file(${_linux}/copyright ${CMAKE_BINARY_DIR}/package/${package}/copyright @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${package}/copyright
                ${CMAKE_BINARY_DIR}/package/${package}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

# Build settings of the installer. They reach the code through one generated header, BuildSettings.h.
#
# ZOLTA_TEST_BUILD switches every setting to its test value (loopback host, a test team and identifiers,
# a test PKI made at configure time). The product build has no defaults at all: each setting must be named
# on the command line, and the test values are refused, so that a test build can never be shipped by
# forgetting an option.
option(ZOLTA_TEST_BUILD "Use the test and demo values of the build settings" OFF)

if(ZOLTA_TEST_BUILD)
  set(_host "localhost")
  set(_team "ZTESTTEAM1")
  set(_identifier "com.zolta.test.next")
  set(_installer_identifier "com.zolta.test.installer")
else()
  set(_host "")
  set(_team "")
  set(_identifier "")
  set(_installer_identifier "")
endif()

set(ZOLTA_DOWNLOAD_HOST "${_host}" CACHE STRING "Vendor download host")
set(ZOLTA_TEAM "${_team}" CACHE STRING "Signing team identifier (10 characters)")
set(ZOLTA_IDENTIFIER "${_identifier}" CACHE STRING "Bundle identifier of the client")
set(ZOLTA_INSTALLER_IDENTIFIER "${_installer_identifier}" CACHE STRING "Installer identifier; names the cache folder")
set(ZOLTA_TRUST_ANCHORS "" CACHE FILEPATH "PEM root certificate(s) that bundle signatures must chain to")
set(ZOLTA_CA_BUNDLE "" CACHE FILEPATH "PEM roots for HTTPS; empty means the system's store")
if(ZOLTA_TEST_BUILD)
  set(_manifest "${CMAKE_SOURCE_DIR}/resources/payload.json")
else()
  set(_manifest "")
endif()
set(ZOLTA_PAYLOAD_MANIFEST "${_manifest}" CACHE FILEPATH "payload.json shipped with the installer")

# The release's identity: its version (what the programs' --version and the installer's log say, and the
# Debian packages' version), the packages' Debian revision and their maintainer. Only a test build has
# defaults: the project's version, revision 1 and a placeholder maintainer that the product build refuses.
set(ZOLTA_VERSION "" CACHE STRING "Version of the release: the programs' --version and the packages' version")
set(ZOLTA_PACKAGE_RELEASE "" CACHE STRING "Debian revision of the packages")
set(ZOLTA_PACKAGE_MAINTAINER "" CACHE STRING "Maintainer field of the Debian packages: Name <address>")
set(ZOLTA_PLACEHOLDER_MAINTAINER "Zolta <support@zolta.example>")
if(ZOLTA_TEST_BUILD)
  if(ZOLTA_VERSION STREQUAL "")
    set(ZOLTA_VERSION ${PROJECT_VERSION})
  endif()
  if(ZOLTA_PACKAGE_RELEASE STREQUAL "")
    set(ZOLTA_PACKAGE_RELEASE 1)
  endif()
  if(ZOLTA_PACKAGE_MAINTAINER STREQUAL "")
    set(ZOLTA_PACKAGE_MAINTAINER "${ZOLTA_PLACEHOLDER_MAINTAINER}")
  endif()
endif()
set(ZOLTA_DEB_VERSION "${ZOLTA_VERSION}-${ZOLTA_PACKAGE_RELEASE}")

if(NOT ZOLTA_TEST_BUILD)
  include(${CMAKE_CURRENT_LIST_DIR}/ProductSettings.cmake)
endif()

string(LENGTH "${ZOLTA_TEAM}" _team_length)
if(NOT _team_length EQUAL 10)
  message(FATAL_ERROR "ZOLTA_TEAM must be 10 characters, got '${ZOLTA_TEAM}'")
endif()

if(ZOLTA_TEST_BUILD)
  # A private test PKI for this build tree only: signing roots, leaves of several kinds, a TLS CA and a
  # certificate for the loopback test server. Nothing of it is committed.
  set(ZOLTA_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/test-pki)
  if(NOT EXISTS ${ZOLTA_TEST_PKI_DIR}/complete)
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-test-pki ${ZOLTA_TEST_PKI_DIR} ${ZOLTA_TEAM}
                    RESULT_VARIABLE _pki_result)
    if(NOT _pki_result EQUAL 0)
      message(FATAL_ERROR "could not make the test PKI")
    endif()
  endif()
  if(NOT ZOLTA_TRUST_ANCHORS)
    set(ZOLTA_TRUST_ANCHORS ${ZOLTA_TEST_PKI_DIR}/signing-root.pem CACHE FILEPATH "" FORCE)
  endif()
  if(NOT ZOLTA_CA_BUNDLE)
    set(ZOLTA_CA_BUNDLE ${ZOLTA_TEST_PKI_DIR}/tls-ca.pem CACHE FILEPATH "" FORCE)
  endif()
endif()

if(NOT ZOLTA_TRUST_ANCHORS OR NOT EXISTS "${ZOLTA_TRUST_ANCHORS}")
  message(FATAL_ERROR "ZOLTA_TRUST_ANCHORS must name a PEM file of root certificates")
endif()
if(NOT ZOLTA_TEST_BUILD)
  zolta_refuse_test_pem(ZOLTA_TRUST_ANCHORS)
  if(ZOLTA_CA_BUNDLE)
    zolta_refuse_test_pem(ZOLTA_CA_BUNDLE)
  endif()
endif()
file(READ "${ZOLTA_TRUST_ANCHORS}" ZOLTA_TRUST_ANCHORS_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZOLTA_TRUST_ANCHORS}")

configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)

# The installer's own version and build, as the support log records them: the project's version, and the
# build given by the vendor or else what `git describe` says of the source at configure time ("unknown"
# outside a git checkout). Nothing time-dependent enters, so the same source builds the same binary.
set(ZOLTA_BUILD_ID "" CACHE STRING "The installer's build as its log records it; empty: git describe of the source")
set(ZOLTA_INSTALLER_BUILD "${ZOLTA_BUILD_ID}")
if(ZOLTA_INSTALLER_BUILD STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} describe --always --dirty --abbrev=12
                    OUTPUT_VARIABLE ZOLTA_INSTALLER_BUILD OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(ZOLTA_INSTALLER_BUILD STREQUAL "")
    set(ZOLTA_INSTALLER_BUILD "unknown")
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildVersion.h.in ${CMAKE_BINARY_DIR}/generated/BuildVersion.h @ONLY)

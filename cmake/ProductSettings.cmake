# The product build's checks of its settings: every one named, none of them a test or placeholder value.
# A build that fails here would otherwise produce an installer that trusts the test PKI, downloads from
# loopback or accepts bundles signed by the test team, and looks like any other build.

function(zolta_refuse what value reason)
  message(FATAL_ERROR "${what} is '${value}': ${reason}. A product build (ZOLTA_TEST_BUILD=OFF) needs the "
                      "vendor's real value; configure with -D${what}=... (scripts/package --help).")
endfunction()

foreach(_setting ZOLTA_DOWNLOAD_HOST ZOLTA_TEAM ZOLTA_IDENTIFIER ZOLTA_INSTALLER_IDENTIFIER
                 ZOLTA_TRUST_ANCHORS ZOLTA_PAYLOAD_MANIFEST ZOLTA_VERSION ZOLTA_PACKAGE_RELEASE
                 ZOLTA_PACKAGE_MAINTAINER)
  if("${${_setting}}" STREQUAL "")
    zolta_refuse(${_setting} "" "it is required")
  endif()
endforeach()

# zolta_reserved_host(HOST RESULT): whether HOST (lower case) is loopback or one of the names reserved for
# examples and tests (RFC 2606, RFC 6761), which never reach a vendor.
function(zolta_reserved_host host result)
  if(host MATCHES "^(localhost|127\\.[0-9.]+|::1|\\[::1\\])$" OR host MATCHES "(^|\\.)(example|test|invalid|localhost)$"
     OR host MATCHES "(^|\\.)example\\.(com|net|org)$")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

string(TOLOWER "${ZOLTA_DOWNLOAD_HOST}" _host)
zolta_reserved_host("${_host}" _reserved)
if(_reserved)
  zolta_refuse(ZOLTA_DOWNLOAD_HOST "${ZOLTA_DOWNLOAD_HOST}" "a loopback or reserved example host")
endif()
if(NOT _host MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  zolta_refuse(ZOLTA_DOWNLOAD_HOST "${ZOLTA_DOWNLOAD_HOST}" "not a host name")
endif()

if(ZOLTA_TEAM MATCHES "^(ZTESTTEAM1|ZOLTATEAM0)$" OR NOT ZOLTA_TEAM MATCHES "^[A-Z0-9]+$")
  zolta_refuse(ZOLTA_TEAM "${ZOLTA_TEAM}" "the test team or not an upper-case team identifier")
endif()

foreach(_setting ZOLTA_IDENTIFIER ZOLTA_INSTALLER_IDENTIFIER)
  if("${${_setting}}" MATCHES "(^|\\.)test(\\.|$)" OR "${${_setting}}" MATCHES "(^|\\.)example(\\.|$)")
    zolta_refuse(${_setting} "${${_setting}}" "a test or example identifier")
  endif()
endforeach()

# zolta_refuse_test_pem(SETTING): the PEM file the setting names must not come from a build's test PKI,
# neither by where it lies nor by what it holds (a copied test root still names the test organisation).
function(zolta_refuse_test_pem setting)
  set(_file "${${setting}}")
  if(NOT EXISTS "${_file}")
    zolta_refuse(${setting} "${_file}" "no such file")
  endif()
  get_filename_component(_real "${_file}" REALPATH)
  if(_real MATCHES "/test-pki/")
    zolta_refuse(${setting} "${_file}" "a file of a build's test PKI")
  endif()
  find_program(ZOLTA_OPENSSL openssl REQUIRED)
  execute_process(COMMAND ${ZOLTA_OPENSSL} crl2pkcs7 -nocrl -certfile ${_real}
                  COMMAND ${ZOLTA_OPENSSL} pkcs7 -print_certs -noout
                  OUTPUT_VARIABLE _subjects RESULT_VARIABLE _result ERROR_QUIET)
  if(NOT _result EQUAL 0 OR NOT _subjects MATCHES "subject=")
    zolta_refuse(${setting} "${_file}" "not a PEM file of certificates")
  endif()
  if(_subjects MATCHES "O ?= ?Zolta Test")
    zolta_refuse(${setting} "${_file}" "a certificate of the test PKI")
  endif()
endfunction()

# The shipped manifest must describe a release of this build's team on this build's host.
if(NOT EXISTS "${ZOLTA_PAYLOAD_MANIFEST}")
  zolta_refuse(ZOLTA_PAYLOAD_MANIFEST "${ZOLTA_PAYLOAD_MANIFEST}" "no such file")
endif()
file(READ "${ZOLTA_PAYLOAD_MANIFEST}" _manifest)
string(JSON _manifest_team ERROR_VARIABLE _error GET "${_manifest}" team)
string(JSON _manifest_url ERROR_VARIABLE _url_error GET "${_manifest}" url)
if(_error OR _url_error)
  zolta_refuse(ZOLTA_PAYLOAD_MANIFEST "${ZOLTA_PAYLOAD_MANIFEST}" "not a manifest with a url and a team")
endif()
if(NOT _manifest_team STREQUAL ZOLTA_TEAM)
  zolta_refuse(ZOLTA_PAYLOAD_MANIFEST "${ZOLTA_PAYLOAD_MANIFEST}"
               "its team ${_manifest_team} is not ZOLTA_TEAM ${ZOLTA_TEAM}")
endif()
string(TOLOWER "${_manifest_url}" _url)
if(NOT _url MATCHES "^https://${_host}(:[0-9]+)?/")
  zolta_refuse(ZOLTA_PAYLOAD_MANIFEST "${ZOLTA_PAYLOAD_MANIFEST}"
               "its url ${_manifest_url} is not on ZOLTA_DOWNLOAD_HOST ${ZOLTA_DOWNLOAD_HOST}")
endif()

# The packages' identity. Debian compares versions by these characters only; the upstream version holds no
# hyphen, so that the revision is unambiguous.
if(NOT ZOLTA_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  zolta_refuse(ZOLTA_VERSION "${ZOLTA_VERSION}" "not a version (a digit, then letters, digits, '.', '+' or '~')")
endif()
if(NOT ZOLTA_PACKAGE_RELEASE MATCHES "^[A-Za-z0-9.+~]+$")
  zolta_refuse(ZOLTA_PACKAGE_RELEASE "${ZOLTA_PACKAGE_RELEASE}" "not a Debian revision (letters, digits, '.', '+' or '~')")
endif()
if(ZOLTA_PACKAGE_MAINTAINER STREQUAL ZOLTA_PLACEHOLDER_MAINTAINER)
  zolta_refuse(ZOLTA_PACKAGE_MAINTAINER "${ZOLTA_PACKAGE_MAINTAINER}" "the placeholder maintainer")
endif()
# Users write to the maintainer of the packages they install: a name and an address someone reads.
if(NOT ZOLTA_PACKAGE_MAINTAINER MATCHES "^[^<>,]*[^<>, ] <[^<>@ ]+@([^<>@ ]+)>$")
  zolta_refuse(ZOLTA_PACKAGE_MAINTAINER "${ZOLTA_PACKAGE_MAINTAINER}" "not 'Name <address>'")
endif()
string(TOLOWER "${CMAKE_MATCH_1}" _maintainer_domain)
zolta_reserved_host("${_maintainer_domain}" _reserved)
if(_reserved)
  zolta_refuse(ZOLTA_PACKAGE_MAINTAINER "${ZOLTA_PACKAGE_MAINTAINER}" "an address of a reserved example domain")
endif()

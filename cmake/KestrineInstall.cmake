# What `cmake --install` puts where (paths below the prefix, GNU layout):
#
#   bin/kestrine                                  the executable
#   lib/libkestrine-client.so.0                   the client library
#   include/kestrine/                             its headers
#   lib/cmake/Kestrine/                           find_package(Kestrine)
#   share/kestrine/Bin/*.DLL                      operator text libraries (resources/)
#   share/dbus-1/services/org.kestrine.Kestrine1.service
#   share/doc/kestrine/                           README, docs, examples
#   share/man/man1/kestrine.1                     when the build made it
#   share/bash-completion/completions/kestrine, share/zsh/vendor-completions/_kestrine
#
# and `cpack -G DEB` makes a Debian package of the same.
include(CMakePackageConfigHelpers)

set(KESTRINE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrine)
install(EXPORT KestrineTargets NAMESPACE Kestrine:: DESTINATION ${KESTRINE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestrineConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KestrineConfig.cmake INSTALL_DESTINATION ${KESTRINE_CMAKE_DIR})
# 0.x: a minor version may change the API.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KestrineConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KestrineConfig.cmake ${CMAKE_BINARY_DIR}/KestrineConfigVersion.cmake
  DESTINATION ${KESTRINE_CMAKE_DIR})

# The bus service file that lets the session bus start the server. Its Exec
# line must name the installed executable by its absolute path, so it is
# written at install time from the prefix in effect then (cmake --install
# --prefix, a package's prefix), never from the configure-time prefix.
# DESTDIR only moves where the file lands, not what it names.
set(KESTRINE_BINDIR ${CMAKE_INSTALL_BINDIR})
set(KESTRINE_DATADIR ${CMAKE_INSTALL_DATADIR})
string(CONFIGURE [[
  set(_kestrine_services "${CMAKE_INSTALL_PREFIX}/@KESTRINE_DATADIR@/dbus-1/services")
  set(_kestrine_exec "${CMAKE_INSTALL_PREFIX}/@KESTRINE_BINDIR@/kestrine")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${_kestrine_services}")
  file(WRITE "$ENV{DESTDIR}${_kestrine_services}/org.kestrine.Kestrine1.service"
    "[D-BUS Service]\nName=org.kestrine.Kestrine1\nExec=${_kestrine_exec} serve\n")
  message(STATUS "Installing: $ENV{DESTDIR}${_kestrine_services}/org.kestrine.Kestrine1.service (Exec=${_kestrine_exec} serve)")
]] KESTRINE_SERVICE_INSTALL_CODE @ONLY)
install(CODE "${KESTRINE_SERVICE_INSTALL_CODE}")

# Documentation and examples.
set(KESTRINE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kestrine)
install(FILES README.md DESTINATION ${KESTRINE_DOC_DIR})
install(DIRECTORY docs/ DESTINATION ${KESTRINE_DOC_DIR}/docs)
install(DIRECTORY examples/ DESTINATION ${KESTRINE_DOC_DIR}/examples
  USE_SOURCE_PERMISSIONS
  PATTERN "__pycache__" EXCLUDE
  PATTERN "build" EXCLUDE)

# The manual page and the shell completions come from the command's own
# build and sources; each is installed when it is there.
install(FILES ${CMAKE_BINARY_DIR}/man/kestrine.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
install(FILES resources/completion/kestrine.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME kestrine OPTIONAL)
install(FILES resources/completion/_kestrine DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions OPTIONAL)

# ---- the Debian package (cpack -G DEB) ---------------------------------------
set(CPACK_PACKAGE_NAME kestrine)
set(CPACK_PACKAGE_VENDOR "Kestrine")
set(CPACK_PACKAGE_CONTACT "Kestrine maintainers <kestrine@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "machine agent for coordinate measuring machines")
set(CPACK_PACKAGE_DESCRIPTION
  "Kestrine drives a coordinate measuring machine for a host measurement application: it brings the machine into service, keeps a point measurement armed, sends every touched point to its data port and carries out the machine operations the data port asks for. It serves its agent over D-Bus (kestrine serve) and ships a C++ client library for host applications.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The libraries' packages come from dpkg-shlibdeps; the bus daemon starts the
# server on demand (activation).
find_program(KESTRINE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESTRINE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus-daemon | dbus")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dbus-user-session")
# CPack installs with the package's prefix and a staging DESTDIR, so that
# the service file's Exec line names /usr/bin/kestrine, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
include(CPack)

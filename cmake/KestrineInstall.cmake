# What `cmake --install` puts where (paths below the prefix, GNU layout):
#
#   bin/kestrine                                  the executable
#   lib/libkestrine-client.so.0                   the client library
#   include/kestrine/                             its headers (-I<prefix>/include)
#   lib/cmake/Kestrine/                           find_package(Kestrine)
#   lib/pkgconfig/kestrine-client.pc              pkg-config kestrine-client
#   share/kestrine/Bin/*.DLL                      operator text libraries (resources/)
#   share/dbus-1/services/org.kestrine.Kestrine1.service
#   lib/systemd/user/kestrine.service             the systemd user unit it names
#   share/doc/kestrine/                           README, docs, examples
#   share/man/man1/kestrine.1                     when the build made it
#   share/bash-completion/completions/kestrine, share/zsh/vendor-completions/_kestrine
#
# (lib/ is the multiarch folder, lib/<triplet>/, where GNUInstallDirs says so.)
# The Debian packages are made from the same installation by debian/rules
# (`bash scripts/package`, docs/packaging.md).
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

# Files that name installed paths (the bus service file's Exec line, the
# unit's ExecStart, the pkg-config file's folders) must name them by the
# prefix in effect at install time (cmake --install --prefix, a package's
# prefix), never by the configure-time prefix; so they are written from their
# templates by the install step itself. DESTDIR only moves where they land,
# not what they name. In a template: @KESTRINE_PREFIX@, @KESTRINE_EXEC@ (the
# installed command), @KESTRINE_LIBDIR@ and @KESTRINE_INCLUDEDIR@ (for
# pkg-config, below ${prefix}), @KESTRINE_SYSTEMD_SERVICE_LINE@,
# @PROJECT_VERSION@.
#
# KESTRINE_SYSTEMD_ACTIVATION: on a machine whose user session runs systemd,
# the session bus starts the server through the user unit kestrine.service
# (Type=dbus: started once `kestrine serve` owns its bus name) rather than
# as a child of its own; elsewhere it uses the service file's Exec line, as
# before. systemd finds user units below /usr and /usr/local only: for
# another prefix, link the unit (`systemctl --user link`) or turn this off.
option(KESTRINE_SYSTEMD_ACTIVATION "Install the systemd user unit and name it in the bus service file" ON)
if(KESTRINE_SYSTEMD_ACTIVATION)
  set(KESTRINE_SYSTEMD_SERVICE_LINE "SystemdService=kestrine.service")
else()
  set(KESTRINE_SYSTEMD_SERVICE_LINE "")
endif()

# kestrine_install_configured(TEMPLATE DESTINATION): write TEMPLATE (a file
# name ending in .in) without its .in into DESTINATION below the prefix.
function(kestrine_install_configured template destination)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  string(CONFIGURE [[
    cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE KESTRINE_PREFIX)
    set(_kestrine_bindir "@CMAKE_INSTALL_BINDIR@")
    cmake_path(ABSOLUTE_PATH _kestrine_bindir BASE_DIRECTORY "${KESTRINE_PREFIX}" NORMALIZE OUTPUT_VARIABLE _kestrine_bindir)
    set(KESTRINE_EXEC "${_kestrine_bindir}/kestrine")
    set(KESTRINE_LIBDIR "@CMAKE_INSTALL_LIBDIR@")
    set(KESTRINE_INCLUDEDIR "@CMAKE_INSTALL_INCLUDEDIR@")
    foreach(_kestrine_var KESTRINE_LIBDIR KESTRINE_INCLUDEDIR)
      if(NOT IS_ABSOLUTE "${${_kestrine_var}}")
        set(${_kestrine_var} "\${prefix}/${${_kestrine_var}}")
      endif()
    endforeach()
    set(KESTRINE_SYSTEMD_SERVICE_LINE "@KESTRINE_SYSTEMD_SERVICE_LINE@")
    set(PROJECT_VERSION "@PROJECT_VERSION@")
    set(_kestrine_out "$ENV{DESTDIR}${KESTRINE_PREFIX}/@destination@/@name@")
    message(STATUS "Installing: ${_kestrine_out}")
    configure_file("@template@" "${_kestrine_out}" @ONLY)
  ]] code @ONLY)
  install(CODE "${code}")
endfunction()

kestrine_install_configured(${PROJECT_SOURCE_DIR}/resources/dbus/org.kestrine.Kestrine1.service.in
  ${CMAKE_INSTALL_DATADIR}/dbus-1/services)
if(KESTRINE_SYSTEMD_ACTIVATION)
  # systemd's user units live in lib/systemd/user below the prefix, never in
  # the multiarch library folder.
  kestrine_install_configured(${PROJECT_SOURCE_DIR}/resources/systemd/kestrine.service.in lib/systemd/user)
endif()
kestrine_install_configured(${CMAKE_CURRENT_LIST_DIR}/kestrine-client.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Documentation and examples (the copy of the manual page in docs/man is
# installed as the manual page, below).
set(KESTRINE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kestrine)
install(FILES README.md DESTINATION ${KESTRINE_DOC_DIR})
install(DIRECTORY docs/ DESTINATION ${KESTRINE_DOC_DIR}/docs PATTERN "man" EXCLUDE)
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

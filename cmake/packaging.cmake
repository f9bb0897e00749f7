# Installation layout and the Debian package.
#
#   sbin/plx-aggregator                      the agent (a system daemon, manual section 8)
#   lib/systemd/system/plx-aggregator.service
#   share/plx-aggregator/freebsd/plx_aggregator   rc.d script (etc/rc.d on FreeBSD)
#   ETC/plexamor/plx-aggregator.conf         configuration (ETC: /etc for prefix /usr)
#   ETC/default/plx-aggregator               the service's environment file
#   share/man/man8/plx-aggregator.8
#   share/doc/plx-aggregator/                README, example configuration, usage terms
#
# Install with `cmake --install BUILD --prefix DIR`; `cpack -G DEB` in the build tree
# packages the same layout under /usr.
include(GNUInstallDirs)

install(TARGETS plx-aggregator RUNTIME DESTINATION sbin)
# The status tool, when the build has it, goes beside the other user commands.
if(TARGET plx-status)
  install(TARGETS plx-status RUNTIME DESTINATION bin)
endif()
install(CODE "set(PLX_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
set(PLX_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
set(PLX_SYSTEM_NAME \"${CMAKE_SYSTEM_NAME}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_service_files.cmake)
install(FILES ${PLX_MANPAGE} DESTINATION share/man/man8)
install(FILES README.md packaging/config/plx-aggregator.conf.example
        DESTINATION share/doc/plx-aggregator)
install(FILES src/agent/usage_terms.txt DESTINATION share/doc/plx-aggregator RENAME copyright)

# The Debian package. CPACK_DEBIAN_PACKAGE_VERSION may be given on the cpack command line
# (-D) to build the same tree under another version.
set(CPACK_PACKAGE_NAME plx-aggregator)
set(CPACK_PACKAGE_VENDOR "Plexamor")
set(CPACK_PACKAGE_CONTACT "Plexamor <support@plexamor.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Plexamor's metrics collector and API gateway agent")
set(CPACK_PACKAGE_DESCRIPTION
    "Accumulates metric observations from the monitoring agents of the host and posts\nthem, minute by minute, to the Plexamor API.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Configuration goes to /etc, outside the prefix: installed with DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(PLX_CONFFILES ${CMAKE_BINARY_DIR}/packaging-staged/conffiles)
file(WRITE ${PLX_CONFFILES} "/etc/plexamor/plx-aggregator.conf\n/etc/default/plx-aggregator\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${PLX_CONFFILES})
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

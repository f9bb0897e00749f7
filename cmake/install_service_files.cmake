# Runs at install time (cmake --install, and cpack's staging): writes the service files
# with the paths of the prefix being installed to, and places the configuration.
# A prefix of /usr puts configuration under /etc (as for the Debian package); any other
# prefix keeps it under PREFIX/etc. Set by the caller: PLX_SOURCE_DIR, PLX_BINARY_DIR,
# PLX_SYSTEM_NAME.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(PLX_ETC_DIR "/etc")
else()
  set(PLX_ETC_DIR "${prefix}/etc")
endif()
set(PLX_SBIN_DIR "${prefix}/sbin")
set(pkg "${PLX_SOURCE_DIR}/packaging")
# One folder per destination: installs into different roots may run at the same time.
string(MD5 dest_key "$ENV{DESTDIR}${prefix}")
set(staged "${PLX_BINARY_DIR}/packaging-staged/${dest_key}")
file(MAKE_DIRECTORY "${staged}")

configure_file("${pkg}/systemd/plx-aggregator.service.in" "${staged}/plx-aggregator.service" @ONLY)
configure_file("${pkg}/freebsd/plx_aggregator.in" "${staged}/plx_aggregator" @ONLY)

file(INSTALL "${staged}/plx-aggregator.service" DESTINATION "${prefix}/lib/systemd/system"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(rc_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
             WORLD_EXECUTE)
if(PLX_SYSTEM_NAME STREQUAL "FreeBSD")
  file(INSTALL "${staged}/plx_aggregator" DESTINATION "${PLX_ETC_DIR}/rc.d"
       FILE_PERMISSIONS ${rc_perms})
else()
  file(INSTALL "${staged}/plx_aggregator" DESTINATION "${prefix}/share/plx-aggregator/freebsd"
       FILE_PERMISSIONS ${rc_perms})
endif()

# The configuration may hold the API token: not readable by others. An edited file is
# never overwritten by a plain install (the package's conffiles handle upgrades there).
set(conf "${PLX_ETC_DIR}/plexamor/plx-aggregator.conf")
if(EXISTS "$ENV{DESTDIR}${conf}")
  message(STATUS "Keeping: $ENV{DESTDIR}${conf}")
else()
  file(INSTALL "${pkg}/config/plx-aggregator.conf" DESTINATION "${PLX_ETC_DIR}/plexamor"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
if(NOT PLX_SYSTEM_NAME STREQUAL "FreeBSD")
  set(envfile "${PLX_ETC_DIR}/default/plx-aggregator")
  if(EXISTS "$ENV{DESTDIR}${envfile}")
    message(STATUS "Keeping: $ENV{DESTDIR}${envfile}")
  else()
    file(INSTALL "${pkg}/config/plx-aggregator.default" DESTINATION "${PLX_ETC_DIR}/default"
         RENAME plx-aggregator FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endif()

# Run at install time (see CMakeLists.txt): writes quellorservice.service
# with ExecStart naming the installed service, into QUELLOR_UNIT_DIR or, when
# that is empty, a directory systemd reads that fits the install prefix; and
# the sysusers.d entry of the group quellor beside it, where systemd-sysusers
# reads it.

if(IS_ABSOLUTE "${QUELLOR_SBINDIR}")
  set(QUELLOR_SERVICE_PATH "${QUELLOR_SBINDIR}/quellorservice")
else()
  set(QUELLOR_SERVICE_PATH "${CMAKE_INSTALL_PREFIX}/${QUELLOR_SBINDIR}/quellorservice")
endif()

set(unit_dir "${QUELLOR_UNIT_DIR}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(sysusers_dir "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d")
  if(NOT unit_dir)
    set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
else()
  # systemd reads neither directory under other prefixes.
  set(sysusers_dir "/etc/sysusers.d")
  if(NOT unit_dir)
    set(unit_dir "/etc/systemd/system")
  endif()
endif()

set(unit "$ENV{DESTDIR}${unit_dir}/quellorservice.service")
message(STATUS "Installing: ${unit}")
configure_file("${QUELLOR_UNIT_TEMPLATE}" "${unit}" @ONLY)
file(CHMOD "${unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(sysusers "$ENV{DESTDIR}${sysusers_dir}/quellor.conf")
message(STATUS "Installing: ${sysusers}")
configure_file("${QUELLOR_SYSUSERS_FILE}" "${sysusers}" COPYONLY)
file(CHMOD "${sysusers}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}" "${sysusers}")

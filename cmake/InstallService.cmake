# Installs the station service's files, run by cmake --install and cpack:
# the systemd unit under the prefix (lib/systemd/system), naming the program
# in the prefix's bin/; its settings and the log's rotation in the system's
# configuration folder, /etc for the prefix /usr (the Debian package) and
# <prefix>/etc otherwise, as GNUInstallDirs places it. Decided here, at install
# time, because cpack installs into another prefix than the configured one
# (file(INSTALL) adds DESTDIR itself).
# Expects BRIMLOAD_SOURCE_DIR and BRIMLOAD_BINARY_DIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(brimload_etc /etc)
else()
  set(brimload_etc ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(BRIMLOAD_BIN ${CMAKE_INSTALL_PREFIX}/bin/brimload)
set(BRIMLOAD_CONF ${brimload_etc}/brimload/station.conf)
set(brimload_unit_dir ${BRIMLOAD_BINARY_DIR}/service)
configure_file(${BRIMLOAD_SOURCE_DIR}/packaging/systemd/brimload-station.service.in
               ${brimload_unit_dir}/brimload-station.service @ONLY)
file(INSTALL ${brimload_unit_dir}/brimload-station.service
     DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${BRIMLOAD_SOURCE_DIR}/packaging/brimload-station.conf
     DESTINATION ${brimload_etc}/brimload RENAME station.conf
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${BRIMLOAD_SOURCE_DIR}/packaging/logrotate/brimload-station
     DESTINATION ${brimload_etc}/logrotate.d
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

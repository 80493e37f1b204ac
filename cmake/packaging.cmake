# The Debian package (`cpack -G DEB` in the build directory): the gateway in its own program
# directory, the systemd unit, the set-up scripts that write the first settings.xml, and what
# Debian asks of every package: a copyright file and a changelog.
# Destinations are relative to the install prefix, which the package sets to /:
# `cmake --install --prefix <dir>` then stages the same tree under <dir>.
set(ZGW_PROGRAM_DIR opt/zorvel-gateway)
set(ZGW_DOC_DIR usr/share/doc/zorvel-gateway)
set(ZGW_LIB_DIR usr/lib/zorvel-gateway)

install(TARGETS zorvel-gateway RUNTIME DESTINATION ${ZGW_PROGRAM_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zorvel-gateway.service
  DESTINATION lib/systemd/system)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/write-settings DESTINATION ${ZGW_LIB_DIR})
# Two gateways behind one floating address: an example keepalived configuration, and the check
# it runs, where executables belong (documentation may be left out of an installation).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/keepalived/keepalived.conf
  DESTINATION ${ZGW_DOC_DIR}/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/keepalived/zorvel-gateway-check
  DESTINATION ${ZGW_LIB_DIR})
# Prometheus alerting rules for the metrics, to copy where the server reads its rule files.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/zorvel-gateway-alerts.yml
  DESTINATION ${ZGW_DOC_DIR}/examples)

# Debian wants the changelog compressed with gzip -9n, which leaves out the name and the time.
set(ZGW_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZGW_CHANGELOG})
execute_process(COMMAND gzip -9n INPUT_FILE ${ZGW_CHANGELOG}
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION ${ZGW_DOC_DIR})
# The manual pages, compressed as Debian wants them.
foreach(page zorvel-gateway.8 zorvel-gateway-settings.5)
  set(source ${PROJECT_SOURCE_DIR}/packaging/man/${page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9n INPUT_FILE ${source} OUTPUT_FILE ${PROJECT_BINARY_DIR}/${page}.gz
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/${page}.gz DESTINATION usr/share/man/man${section})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION usr/share/lintian/overrides RENAME zorvel-gateway)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_NAME zorvel-gateway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zorvel Gateway maintainers <maintainers@zorvel-gateway.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP gateway in front of ZorvelFTP file-transfer servers")
# Description lines stay within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "\
Spreads FTP, FTPS, SFTP, HTTP and HTTPS client connections over a farm of
ZorvelFTP servers, which configure it over a TLS control channel. Runs as the
systemd service zorvel-gateway, under a system user of the same name.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# adduser makes the service's user in postinst; shlibdeps adds the libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

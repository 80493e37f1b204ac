# The Windows setup package, made by Debian's NSIS (makensis) from packaging/windows:
# zorvel-gateway-<version>-setup.exe in the build directory, rebuilt with the gateway.
find_program(ZGW_MAKENSIS makensis REQUIRED)
set(ZGW_SETUP ${PROJECT_BINARY_DIR}/zorvel-gateway-${PROJECT_VERSION}-setup.exe)
set(zgw_nsi ${PROJECT_SOURCE_DIR}/packaging/windows/zorvel-gateway.nsi)
add_custom_command(OUTPUT ${ZGW_SETUP}
  COMMAND ${ZGW_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION}
    -DGATEWAY_EXE=$<TARGET_FILE:zorvel-gateway> -DOUTFILE=${ZGW_SETUP} ${zgw_nsi}
  DEPENDS zorvel-gateway ${zgw_nsi}
  COMMENT "Making the setup package")
add_custom_target(setup-package ALL DEPENDS ${ZGW_SETUP})

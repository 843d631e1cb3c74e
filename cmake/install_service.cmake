# Run at install time (cmake --install, and cpack, which installs with the prefix /usr): the
# service unit and the default PINFO file, placed from the prefix the install really uses, so
# that the unit's ExecStart names the program where it is installed and its working directory
# is where the PINFO file lies, whatever prefix the build was configured with.
#
# Set by the install rule before it includes this file: DRV_UNIT_TEMPLATE, DRV_UNIT_DIR (empty:
# from the prefix), DRV_PINFO_SOURCE, DRV_BIN_SUBDIR (relative to the prefix), DRV_STAGE_DIR,
# DRV_IP_ADDRESS_ALLOW (the deployment's peers, cmake/deployment.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/package_layout.cmake)
drv_package_layout("${CMAKE_INSTALL_PREFIX}" "${DRV_BIN_SUBDIR}" "${DRV_UNIT_DIR}" bindir servicedir
                   unitdir)

set(CMAKE_INSTALL_FULL_BINDIR ${bindir})
set(DRV_SERVICE_DIR ${servicedir})
configure_file(${DRV_UNIT_TEMPLATE} ${DRV_STAGE_DIR}/drovane.service @ONLY)
file(INSTALL ${DRV_STAGE_DIR}/drovane.service DESTINATION ${unitdir}
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${DRV_PINFO_SOURCE} DESTINATION ${servicedir}/DeployedPinfo/Drovane
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

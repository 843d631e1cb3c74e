# Install rules and the Debian package (CPack DEB) of the two programs, the service unit and the
# default PINFO file. The package for armhf comes from the cross build (preset armhf-release), the
# one for amd64 from the native build (preset release): cpack -G DEB in either build folder.
include(GNUInstallDirs)

# The service's working directory: pdDrovane reads DeployedPinfo/Drovane/Drovane.dat below it.
# It lies under /etc so that the operator's PINFO file is a conffile that an upgrade keeps.
set(DRV_SERVICE_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/drovane)
set(DRV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/drovane)
# Debian keeps units below /lib (bookworm's systemd looks in both /lib and /usr/lib).
set(DRV_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd unit is installed")

configure_file(${CMAKE_SOURCE_DIR}/packaging/drovane.service.in
               ${CMAKE_BINARY_DIR}/packaging/drovane.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles
               @ONLY)

install(TARGETS pdDrovane Brelwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DRV_PINFO_FILE} DESTINATION ${DRV_SERVICE_DIR}/DeployedPinfo/Drovane
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_BINARY_DIR}/packaging/drovane.service DESTINATION ${DRV_UNIT_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/README ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${DRV_DOC_DIR})

# Debian wants the changelog and the manual pages compressed, reproducibly (gzip -n).
find_program(DRV_GZIP gzip)
set(drv_docs changelog ${DRV_DOC_DIR} pdDrovane.8 ${CMAKE_INSTALL_MANDIR}/man8 Brelwick.1
             ${CMAKE_INSTALL_MANDIR}/man1)
while(drv_docs)
    list(POP_FRONT drv_docs doc destination)
    if(DRV_GZIP)
        add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${doc}.gz
            COMMAND ${DRV_GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/${doc} > ${CMAKE_BINARY_DIR}/packaging/${doc}.gz
            DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${doc})
        list(APPEND drv_gzipped ${CMAKE_BINARY_DIR}/packaging/${doc}.gz)
        install(FILES ${CMAKE_BINARY_DIR}/packaging/${doc}.gz DESTINATION ${destination})
    else()
        install(FILES ${CMAKE_SOURCE_DIR}/packaging/${doc} DESTINATION ${destination})
    endif()
endwhile()
if(drv_gzipped)
    add_custom_target(drovane_docs ALL DEPENDS ${drv_gzipped})
endif()

set(CPACK_PACKAGE_NAME drovane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Drovane platform team <drovane@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run-time platform of the component assembly Drovane")
set(CPACK_PACKAGE_DESCRIPTION
    "pdDrovane is the program of the protection domain of the component\n"
    "assembly Drovane: it exchanges ELI messages with a platform manager over\n"
    "UDP, hosts the module instance Drovane_main_Instance and logs to standard\n"
    "output and to a monitoring tool. Brelwick writes the module's PINFO data\n"
    "file. The package holds both programs, the systemd unit drovane.service\n"
    "(not enabled on install) and the default PINFO file as a conffile.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
# Written by hand, not by dpkg-shlibdeps: the cross build has no armhf libraries registered
# with dpkg. The programs need the C library (at least the newest symbol version they use) and,
# on armhf, the GCC support library for its unwinder; scripts/test-package checks the list
# against the libraries and symbol versions the binaries name.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL armhf)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libgcc-s1 (>= 3.5)")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Install rules and the Debian packages (CPack DEB, one package per component): "drovane", the
# two programs, the service unit and the default PINFO file; "drovane-tools", the peer programs
# for a dev box and the Wireshark dissector. The packages for armhf come from the cross build
# (preset armhf-release), the ones for amd64 from the native build (preset release): cpack -G
# DEB in either build folder. Whatever prefix the build is configured with, the packages lay
# their files out as Debian does (programs in /usr/bin, the PINFO file in /etc/drovane); the
# unit is written when it is installed, from the prefix of that install.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/package_layout.cmake)

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Empty: from the install prefix (drv_package_layout), so that an install with a prefix of its
# own writes below it alone, and the packages (prefix /usr) put the unit where Debian keeps units,
# /lib/systemd/system (bookworm's systemd looks in both /lib and /usr/lib). A build folder
# configured before kept /lib/systemd/system as its default: that default goes.
get_property(drv_unit_dir_help CACHE DRV_UNIT_DIR PROPERTY HELPSTRING)
if(drv_unit_dir_help STREQUAL "Where the systemd unit is installed" AND
   DRV_UNIT_DIR STREQUAL "/lib/systemd/system")
    unset(DRV_UNIT_DIR CACHE)
endif()
set(DRV_UNIT_DIR "" CACHE STRING
    "Where cmake --install puts the systemd unit: a folder, absolute or relative to the prefix; \
empty: /lib/systemd/system for the prefixes / and /usr, <prefix>/lib/systemd/system otherwise")
# Where Debian's Wireshark and tshark load Lua plugins by themselves (tshark -G folders: "Global
# Lua Plugins"); the folder names the architecture.
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(drv_lua_default lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
else()
    set(drv_lua_default lib/wireshark/plugins)
endif()
set(DRV_WIRESHARK_LUA_DIR ${drv_lua_default} CACHE STRING
    "Where the dissector is installed, relative to the install prefix")

# The service's folder in the package: pdDrovane reads DeployedPinfo/Drovane/Drovane.dat below
# it. It lies under /etc so that the operator's PINFO file is a conffile that an upgrade keeps.
drv_package_layout(${CPACK_PACKAGING_INSTALL_PREFIX} ${CMAKE_INSTALL_BINDIR} "" drv_package_bindir
                   DRV_SERVICE_DIR drv_package_unitdir)
configure_file(${CMAKE_SOURCE_DIR}/packaging/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles
               @ONLY)

install(TARGETS pdDrovane Brelwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT drovane)
install(CODE "set(DRV_UNIT_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/drovane.service.in\")
set(DRV_UNIT_DIR \"${DRV_UNIT_DIR}\")
set(DRV_PINFO_SOURCE \"${DRV_PINFO_FILE}\")
set(DRV_BIN_SUBDIR \"${CMAKE_INSTALL_BINDIR}\")
set(DRV_STAGE_DIR \"${CMAKE_BINARY_DIR}/packaging/install\")
set(DRV_IP_ADDRESS_ALLOW \"${DRV_IP_ADDRESS_ALLOW}\")
set(DRV_RECEIVE_PORT \"${DRV_RECEIVE_PORT}\")
set(DRV_DOC_PLATFORM_MANAGER \"${DRV_DOC_PLATFORM_MANAGER}\")
set(DRV_DOC_MONITORING \"${DRV_DOC_MONITORING}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/install_service.cmake\")"
        COMPONENT drovane)
# The manual page and the package's README name the deployment's port and peers
# (cmake/deployment.cmake).
set(drv_configured_docs pdDrovane.8 README)
foreach(doc ${drv_configured_docs})
    configure_file(${CMAKE_SOURCE_DIR}/packaging/${doc} ${CMAKE_BINARY_DIR}/packaging/configured/${doc}
                   @ONLY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/packaging/configured/README ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/drovane COMPONENT drovane)
# The example firewall for the board, for the same deployment (packaging/drovane.nft.in); the
# network stage loads it from the build folder, the package stage checks it with nft -c.
configure_file(${CMAKE_SOURCE_DIR}/packaging/drovane.nft.in
               ${CMAKE_BINARY_DIR}/packaging/configured/drovane.nft @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/configured/drovane.nft
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/drovane/examples COMPONENT drovane)

install(TARGETS drovane-pm drovane-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)
# The console, where it is built (not in the cross build): the program, its page's files beside
# it as it looks for them (../share/drovane-console), and what it runs on, declared below.
if(TARGET drovane-console)
    install(TARGETS drovane-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    install(FILES ${CMAKE_SOURCE_DIR}/tools/console/index.html
                  ${CMAKE_SOURCE_DIR}/tools/console/console.js
                  ${CMAKE_SOURCE_DIR}/tools/console/console.css
                  ${CMAKE_SOURCE_DIR}/tools/console/favicon.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/drovane-console COMPONENT tools)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/drovane.lua DESTINATION ${DRV_WIRESHARK_LUA_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/drovane-tools COMPONENT tools)

# Debian wants the changelog and the manual pages compressed, reproducibly (gzip -n).
find_program(DRV_GZIP gzip)
set(drv_docs
    drovane changelog ${CMAKE_INSTALL_DATADIR}/doc/drovane
    drovane pdDrovane.8 ${CMAKE_INSTALL_MANDIR}/man8
    drovane Brelwick.1 ${CMAKE_INSTALL_MANDIR}/man1
    tools changelog ${CMAKE_INSTALL_DATADIR}/doc/drovane-tools
    tools drovane-pm.1 ${CMAKE_INSTALL_MANDIR}/man1
    tools drovane-monitor.1 ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET drovane-console)
    list(APPEND drv_docs tools drovane-console.1 ${CMAKE_INSTALL_MANDIR}/man1)
endif()
while(drv_docs)
    list(POP_FRONT drv_docs component doc destination)
    set(source ${CMAKE_SOURCE_DIR}/packaging/${doc})
    if(doc IN_LIST drv_configured_docs)
        set(source ${CMAKE_BINARY_DIR}/packaging/configured/${doc})
    endif()
    if(DRV_GZIP)
        set(gzipped ${CMAKE_BINARY_DIR}/packaging/${doc}.gz)
        if(NOT gzipped IN_LIST drv_gzipped)
            add_custom_command(OUTPUT ${gzipped}
                COMMAND ${DRV_GZIP} -9nc ${source} > ${gzipped}
                DEPENDS ${source})
            list(APPEND drv_gzipped ${gzipped})
        endif()
        install(FILES ${gzipped} DESTINATION ${destination} COMPONENT ${component})
    else()
        install(FILES ${source} DESTINATION ${destination} COMPONENT ${component})
    endif()
endwhile()
if(drv_gzipped)
    add_custom_target(drovane_docs ALL DEPENDS ${drv_gzipped})
endif()

set(CPACK_PACKAGE_NAME drovane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Drovane platform team <drovane@example.com>")
# Each package's description starts with its own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL drovane tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

set(CPACK_DEBIAN_DROVANE_PACKAGE_NAME drovane)
set(CPACK_DEBIAN_DROVANE_DESCRIPTION
    "run-time platform of the component assembly Drovane\n"
    "pdDrovane is the program of the protection domain of the component\n"
    "assembly Drovane: it exchanges ELI messages with a platform manager over\n"
    "UDP, hosts the module instance Drovane_main_Instance and logs to standard\n"
    "output and to a monitoring tool. Brelwick writes the module's PINFO data\n"
    "file. The package holds both programs, the systemd unit drovane.service\n"
    "(not enabled on install) and the default PINFO file as a conffile.")
string(REPLACE ";" "" CPACK_DEBIAN_DROVANE_DESCRIPTION "${CPACK_DEBIAN_DROVANE_DESCRIPTION}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME drovane-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "peer programs and Wireshark dissector for the Drovane platform\n"
    "Tools for a development machine or a target running pdDrovane:\n"
    "drovane-pm plays the platform manager on this host (status requests,\n"
    "recording and replay of sessions as pcap files), drovane-monitor prints\n"
    "the domain's log datagrams (filters, JSON), drovane-console shows both in\n"
    "a browser page (live plots, timeline, command panel; built where\n"
    "cpp-httplib is). The Lua dissector, installed\n"
    "where Wireshark and tshark load plugins by themselves, decodes the ELI\n"
    "fragments and the log datagrams.")
string(REPLACE ";" "" CPACK_DEBIAN_TOOLS_DESCRIPTION "${CPACK_DEBIAN_TOOLS_DESCRIPTION}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")

# Written by hand, not by dpkg-shlibdeps: the cross build has no armhf libraries registered
# with dpkg. The programs need the C library (at least the newest symbol version they use) and,
# on armhf, the GCC support library for its unwinder; the tools also need the C++ library of
# the compiler they are built with (GCC 12, Debian 12's) and the GCC support library on every
# architecture. scripts/test-package checks each list against the libraries and the C library's
# symbol versions the binaries name.
set(CPACK_DEBIAN_DROVANE_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL armhf)
    string(APPEND CPACK_DEBIAN_DROVANE_PACKAGE_DEPENDS ", libgcc-s1 (>= 3.5)")
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.5)")
endif()
# The console links Debian's cpp-httplib (the shared library of the version built against, whose
# package is named after its major and minor version) and serves Debian's Chart.js from its
# installed file.
if(TARGET drovane-console)
    string(REGEX MATCH "^[0-9]+\\.[0-9]+" drv_httplib_soversion "${DRV_HTTPLIB_VERSION}")
    string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
           ", libcpp-httplib${drv_httplib_soversion} (>= ${DRV_HTTPLIB_VERSION}), libjs-chart.js (>= 3)")
endif()
set(CPACK_DEBIAN_DROVANE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The ELI format: the message header and payloads, fragmentation, reassembly, and the wire
# encoding and defaults of the data types. Platform-independent: fragmentation and reassembly
# report through calls of their own (eli_report.hpp) that the platform hands them at start-up
# (drv_eli_report), so that they link nothing above them.
set(DRV_ELI_SRC ${CMAKE_SOURCE_DIR}/Steps/output/src)

drv_library(drv_eli_format
    HEADERS ${DRV_INCLUDE}/ELI_Message.hpp
    PUBLIC drv_shared_types)

drv_library(drv_eli_report_interface
    SOURCES ${DRV_ELI_SRC}/eli_report.cpp
    HEADERS ${DRV_INCLUDE}/eli_report.hpp)

drv_library(drv_eli_fragment
    SOURCES ${DRV_ELI_SRC}/fragment.cpp
    HEADERS ${DRV_INCLUDE}/fragment.hpp
    PRIVATE drv_shared_types drv_eli_report_interface)

drv_library(drv_eli_reassemble
    SOURCES ${DRV_ELI_SRC}/reassemble.cpp
    HEADERS ${DRV_INCLUDE}/reassemble.hpp
    PRIVATE drv_eli_format drv_eli_fragment drv_eli_report_interface drv_bounded_format)

# The platform's side of the reports: the log, standard output and the end of the process.
drv_library(drv_eli_report
    SOURCES ${DRV_PD_SRC}/pdDrovane_ELI_Report.cpp
    HEADERS ${DRV_PD_SRC}/pdDrovane_ELI_Report.hpp
    PRIVATE drv_eli_report_interface drv_log_records drv_apos_stdout drv_apos_exit)

drv_library(drv_eli_serial
    SOURCES ${DRV_ELI_SRC}/Defaulter.cpp ${DRV_ELI_SRC}/ELI_ECOA__serialiser.cpp
            ${DRV_ELI_SRC}/ELI_ECOA__deserialiser.cpp ${DRV_ELI_SRC}/ELI_In__deserialiser.cpp
            ${DRV_ELI_SRC}/ELI_Out__serialiser.cpp
    HEADERS ${DRV_ELI_SRC}/Defaulter.hpp ${DRV_ELI_SRC}/ELI_ECOA__serialiser.hpp
            ${DRV_ELI_SRC}/ELI_ECOA__deserialiser.hpp ${DRV_ELI_SRC}/ELI_In__deserialiser.hpp
            ${DRV_ELI_SRC}/ELI_Out__serialiser.hpp
    PUBLIC drv_shared_types)

# The library looks only down: no target that fragmentation or reassembly links, however
# deeply, has a source or header in the host's folders (Steps/output/host), so that no include
# of the host's can build there and no host symbol is linked from there.
function(drv_eli_check_looks_down target)
    set(pending ${target})
    set(seen "")
    while(pending)
        list(POP_FRONT pending current)
        if(current IN_LIST seen OR NOT TARGET ${current})
            continue()
        endif()
        list(APPEND seen ${current})
        get_target_property(sources ${current} SOURCES)
        foreach(source ${sources})
            if(source MATCHES "^${CMAKE_SOURCE_DIR}/Steps/output/host/")
                message(FATAL_ERROR "${target} links ${current}, which is the host's (${source})")
            endif()
        endforeach()
        foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
            get_target_property(links ${current} ${property})
            if(links)
                list(APPEND pending ${links})
            endif()
        endforeach()
    endwhile()
endfunction()
foreach(library drv_eli_fragment drv_eli_reassemble drv_eli_serial)
    drv_eli_check_looks_down(${library})
endforeach()

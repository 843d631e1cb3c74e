# The ELI format: the message header and payloads, fragmentation, reassembly, and the wire
# encoding and defaults of the data types. Platform-independent.
set(DRV_ELI_SRC ${CMAKE_SOURCE_DIR}/Steps/output/src)

drv_library(drv_eli_format
    HEADERS ${DRV_INCLUDE}/ELI_Message.hpp
    PUBLIC drv_shared_types)

drv_library(drv_eli_fragment
    SOURCES ${DRV_ELI_SRC}/fragment.cpp
    HEADERS ${DRV_INCLUDE}/fragment.hpp
    PRIVATE drv_shared_types drv_apos_exit drv_apos_stdout)

drv_library(drv_eli_reassemble
    SOURCES ${DRV_ELI_SRC}/reassemble.cpp
    HEADERS ${DRV_INCLUDE}/reassemble.hpp
    PRIVATE drv_eli_format drv_eli_fragment drv_log_records drv_apos_exit)

drv_library(drv_eli_serial
    SOURCES ${DRV_ELI_SRC}/Defaulter.cpp ${DRV_ELI_SRC}/ELI_ECOA__serialiser.cpp
            ${DRV_ELI_SRC}/ELI_ECOA__deserialiser.cpp ${DRV_ELI_SRC}/ELI_In__deserialiser.cpp
            ${DRV_ELI_SRC}/ELI_Out__serialiser.cpp
    HEADERS ${DRV_ELI_SRC}/Defaulter.hpp ${DRV_ELI_SRC}/ELI_ECOA__serialiser.hpp
            ${DRV_ELI_SRC}/ELI_ECOA__deserialiser.hpp ${DRV_ELI_SRC}/ELI_In__deserialiser.hpp
            ${DRV_ELI_SRC}/ELI_Out__serialiser.hpp
    PUBLIC drv_shared_types)

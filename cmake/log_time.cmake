# Logging and time: the log records of the node and of the protection domain, and the time
# utilities of the node.
drv_library(drv_log_records
    SOURCES ${DRV_SRC_GEN}/ecoaLog.cpp
    HEADERS ${DRV_NODE_INC}/ecoaLog.hpp
    PUBLIC drv_shared_types drv_bounded_format
    PRIVATE drv_apos_clock drv_apos_vc drv_apos_stdout)

drv_library(drv_log_pd
    SOURCES ${DRV_PD_SRC}/pdDrovane_ecoaLog.cpp
    HEADERS ${DRV_PD_SRC}/pdDrovane_ecoaLog.hpp
    PUBLIC drv_log_records)

drv_library(drv_time_utils
    SOURCES ${DRV_SRC_GEN}/ECOA_time_utils.cpp
    HEADERS ${DRV_SRC_GEN}/ECOA_time_utils.hpp
    PUBLIC drv_shared_types drv_apos_interface
    PRIVATE drv_apos_clock drv_log_records drv_time_units)

# The protection domain core: the availability table, ELI send and receive, timer events and
# the controller that starts them in order. The availability table and ELI send call each other
# (a status goes out through send; send asks whether the destination is up).
set(DRV_PD_INC ${CMAKE_SOURCE_DIR}/Steps/output/host/cpu/pdDrovane/inc-gen)

drv_library(drv_pd_deployment
    HEADERS ${DRV_PD_INC}/pdDrovane_Deployment.hpp
    PUBLIC drv_shared_types)

drv_library(drv_pd_manager
    SOURCES ${DRV_PD_SRC}/pdDrovane_PD_Manager.cpp
    HEADERS ${DRV_PD_INC}/pdDrovane_PD_Manager.hpp
    PUBLIC drv_eli_format
    PRIVATE drv_pd_deployment drv_pd_eli_send drv_time_utils drv_log_pd)

drv_library(drv_pd_eli_send
    SOURCES ${DRV_PD_SRC}/pdDrovane_ELI_Support.cpp ${DRV_PD_SRC}/pdDrovane_VC_IDS.cpp
    HEADERS ${DRV_PD_SRC}/pdDrovane_ELI_Support.hpp ${DRV_PD_SRC}/pdDrovane_VC_IDS.hpp
    PUBLIC drv_shared_types
    PRIVATE drv_eli_format drv_eli_fragment drv_eli_reassemble drv_eli_report drv_counter_start
            drv_apos_core drv_apos_vc drv_pd_manager drv_log_pd)

drv_library(drv_pd_eli_receive
    SOURCES ${DRV_PD_SRC}/pdDrovane_ELI_Support_Receive.cpp ${DRV_PD_SRC}/pdDrovane_ELI_In.cpp
    HEADERS ${DRV_PD_SRC}/pdDrovane_ELI_In.hpp
    PUBLIC drv_pd_eli_send drv_eli_format
    PRIVATE drv_eli_fragment drv_eli_reassemble drv_apos_vc drv_apos_binding drv_apos_liveness drv_pd_manager
            drv_log_pd)

drv_library(drv_pd_timer_events
    SOURCES ${DRV_PD_SRC}/pdDrovane_Timer_Event_Manager.cpp
            ${DRV_PD_SRC}/pdDrovane_Timer_Event_Handler.cpp
    HEADERS ${DRV_PD_INC}/pdDrovane_Timer_Event_Manager.hpp
            ${DRV_PD_SRC}/pdDrovane_Timer_Event_Handler.hpp
    PUBLIC drv_shared_types
    PRIVATE drv_apos_core drv_apos_timer drv_apos_liveness drv_log_pd)

drv_library(drv_pd_controller
    SOURCES ${DRV_PD_SRC}/pdDrovane_PD_Controller.cpp
    HEADERS ${DRV_PD_SRC}/pdDrovane_PD_Controller.hpp
    PUBLIC drv_shared_types
    PRIVATE drv_apos_core drv_pd_manager drv_pd_eli_send drv_pd_eli_receive drv_pd_timer_events
            drv_container drv_eli_format drv_eli_reassemble drv_log_pd drv_apos_binding
            drv_apos_exit drv_apos_notify drv_apos_liveness drv_time_units Threads::Threads)

# What main makes of its arguments: --help and --version, and a note about any other.
drv_library(drv_pd_command_line
    SOURCES ${DRV_PD_SRC}/pdDrovane_Command_Line.cpp
    HEADERS ${DRV_PD_SRC}/pdDrovane_Command_Line.hpp
    PRIVATE drv_version drv_deployment)

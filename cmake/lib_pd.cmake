# Protection domain core, ELI send/receive, timer events, and the pdDrovane program.
add_library(drv_pd_manager OBJECT ${DRV_PD_SRC}/pdDrovane_PD_Manager.cpp)
add_library(drv_eli_send OBJECT ${DRV_PD_SRC}/pdDrovane_ELI_Support.cpp ${DRV_PD_SRC}/pdDrovane_VC_IDS.cpp)
add_library(drv_eli_receive OBJECT ${DRV_PD_SRC}/pdDrovane_ELI_Support_Receive.cpp ${DRV_PD_SRC}/pdDrovane_ELI_In.cpp)
add_library(drv_timer_events OBJECT ${DRV_PD_SRC}/pdDrovane_Timer_Event_Manager.cpp ${DRV_PD_SRC}/pdDrovane_Timer_Event_Handler.cpp)
add_library(drv_pd_controller OBJECT ${DRV_PD_SRC}/pdDrovane_PD_Controller.cpp)
target_link_libraries(drv_pd_controller PUBLIC drv_apos_stdout)

# Everything of the program but main() and the module implementation, so that tests can link
# the whole platform with a module of their own.
set(DRV_PLATFORM_LIBS
    drv_apos_core drv_apos_clock drv_message_queue drv_apos_timer drv_apos_vc drv_binding
    drv_log drv_pd_log drv_time_utils drv_serial drv_fragment drv_reassemble
    drv_pd_manager drv_eli_send drv_eli_receive drv_timer_events drv_pd_controller
    drv_file_handler drv_container)

add_executable(pdDrovane ${DRV_PD_SRC}/main.cpp)
target_link_libraries(pdDrovane PRIVATE ${DRV_PLATFORM_LIBS} drv_module Threads::Threads rt)

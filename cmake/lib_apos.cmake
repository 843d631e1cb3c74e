# APOS layer: threads, semaphores, sleep, stubs; clocks; message queues; timers; channels.
add_library(drv_apos_core OBJECT ${DRV_PD_SRC}/osl004_apos.cpp)
add_library(drv_apos_clock OBJECT ${DRV_PD_SRC}/osl004_apos_clock.cpp)
add_library(drv_message_queue OBJECT ${DRV_SRC_GEN}/message_queue.cpp)
add_library(drv_apos_timer OBJECT ${DRV_PD_SRC}/osl004_apos_timer.cpp)
add_library(drv_apos_vc OBJECT ${DRV_PD_SRC}/osl004_apos_vc.cpp)
add_library(drv_binding OBJECT ${DRV_PD_SRC}/posix_apos_binding.cpp
    ${DRV_PD_SRC}/posix_apos_source_filter.cpp)

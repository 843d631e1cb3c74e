# APOS layer: threads, semaphores, sleep, stubs; clocks; message queues; timers; channels.
# Standard output through its own writer thread: linked by every library that prints.
add_library(drv_apos_stdout STATIC ${DRV_PD_SRC}/osl004_apos_stdout.cpp)
target_link_libraries(drv_apos_stdout PUBLIC Threads::Threads)
add_library(drv_apos_core OBJECT ${DRV_PD_SRC}/osl004_apos.cpp)
add_library(drv_apos_clock OBJECT ${DRV_PD_SRC}/osl004_apos_clock.cpp)
add_library(drv_message_queue OBJECT ${DRV_SRC_GEN}/message_queue.cpp)
add_library(drv_apos_timer OBJECT ${DRV_PD_SRC}/osl004_apos_timer.cpp)
add_library(drv_apos_vc OBJECT ${DRV_PD_SRC}/osl004_apos_vc.cpp)
add_library(drv_binding OBJECT ${DRV_PD_SRC}/posix_apos_binding.cpp
    ${DRV_PD_SRC}/posix_apos_source_filter.cpp)
foreach(lib drv_apos_core drv_apos_timer drv_apos_vc drv_binding)
    target_link_libraries(${lib} PUBLIC drv_apos_stdout)
endforeach()

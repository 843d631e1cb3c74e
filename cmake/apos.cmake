# The APOS layer: the one way the protection domain reaches the operating system. One interface
# (osl004_apos.hpp), implemented by a library per concern so that a test swaps one of them for a
# double: threads, semaphores and sleep; clocks; message queues; timers; channels and their UDP
# binding.
set(DRV_INCLUDE ${CMAKE_SOURCE_DIR}/Steps/output/include)
set(DRV_NODE_INC ${CMAKE_SOURCE_DIR}/Steps/output/host/cpu/inc-gen)

# Types shared by every layer: the ECOA basic types, module states, the assembly's own types and
# the byte-order helpers of the wire and file formats.
drv_library(drv_shared_types
    HEADERS ${DRV_INCLUDE}/ECOA.hpp ${DRV_INCLUDE}/ECOA_Platform.hpp ${DRV_INCLUDE}/aLib.hpp
            ${DRV_INCLUDE}/byte_order.hpp)

# Standard output of the process through a bounded buffer and a writer thread, so that no caller
# waits on the reader: everything that prints goes through it.
drv_library(drv_apos_stdout
    SOURCES ${DRV_PD_SRC}/osl004_apos_stdout.cpp
    HEADERS ${DRV_PD_SRC}/osl004_apos_stdout.hpp
    PRIVATE Threads::Threads)

# Every end of the process: its own ends with a status, the stop signals and the crashes, each
# after what standard output holds.
drv_library(drv_apos_exit
    SOURCES ${DRV_PD_SRC}/osl004_apos_exit.cpp
    HEADERS ${DRV_PD_SRC}/osl004_apos_exit.hpp
    PRIVATE drv_apos_stdout Threads::Threads)

# The APOS layer's own lines (through the writer): for the layer's units and the doubles that
# stand in for them, nothing above.
drv_library(drv_apos_print
    HEADERS ${DRV_PD_SRC}/osl004_apos_print.hpp
    PUBLIC drv_apos_stdout)

drv_library(drv_apos_interface
    HEADERS ${DRV_INCLUDE}/osl004_apos_types.hpp ${DRV_PD_SRC}/osl004_apos.hpp)

drv_library(drv_apos_core
    SOURCES ${DRV_PD_SRC}/osl004_apos.cpp
    PUBLIC drv_apos_interface
    PRIVATE drv_apos_print drv_apos_exit Threads::Threads)

drv_library(drv_apos_clock
    SOURCES ${DRV_PD_SRC}/osl004_apos_clock.cpp
    PUBLIC drv_apos_interface)

drv_library(drv_apos_message_queue
    SOURCES ${DRV_SRC_GEN}/message_queue.cpp
    HEADERS ${DRV_NODE_INC}/message_queue.hpp
    PUBLIC drv_apos_interface
    PRIVATE drv_apos_core drv_log_records)

drv_library(drv_apos_timer
    SOURCES ${DRV_PD_SRC}/osl004_apos_timer.cpp
    PUBLIC drv_apos_interface
    PRIVATE drv_apos_core drv_apos_message_queue drv_apos_print drv_apos_exit Threads::Threads rt)

drv_library(drv_apos_binding
    SOURCES ${DRV_PD_SRC}/posix_apos_binding.cpp ${DRV_PD_SRC}/posix_apos_source_filter.cpp
            ${DRV_PD_SRC}/posix_apos_send_failures.cpp
    HEADERS ${DRV_PD_SRC}/posix_apos_binding.hpp ${DRV_PD_SRC}/posix_apos_source_filter.hpp
            ${DRV_PD_SRC}/posix_apos_send_failures.hpp
    PUBLIC drv_apos_interface drv_apos_exit
    PRIVATE drv_apos_core drv_apos_timer drv_apos_print)

drv_library(drv_apos_vc
    SOURCES ${DRV_PD_SRC}/osl004_apos_vc.cpp
    PUBLIC drv_apos_interface
    PRIVATE drv_apos_core drv_apos_binding drv_apos_print)

# The service manager's readiness and watchdog notifications (an AF_UNIX datagram to
# NOTIFY_SOCKET); nothing at all where no service manager asks for them.
drv_library(drv_apos_notify
    SOURCES ${DRV_PD_SRC}/osl004_apos_notify.cpp
    HEADERS ${DRV_PD_SRC}/osl004_apos_notify.hpp
    PUBLIC drv_apos_interface
    PRIVATE drv_apos_print)

# Whether the long-lived threads make progress: marks of the workers, checked by the heartbeat.
drv_library(drv_apos_liveness
    SOURCES ${DRV_PD_SRC}/osl004_apos_liveness.cpp
    HEADERS ${DRV_PD_SRC}/osl004_apos_liveness.hpp
    PUBLIC drv_apos_interface
    PRIVATE drv_apos_clock)

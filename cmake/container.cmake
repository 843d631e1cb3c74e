# The component container (component manager, container interface, module instance controller),
# the node's file handler, and the module implementation. The container calls the module's entry
# points and the module calls the container: the container library leaves the module out, and
# each program names the module it hosts (the real one, or a test's).
set(DRV_MODULE_DIR ${CMAKE_SOURCE_DIR}/Steps/4-ComponentImplementations/Drovane/Drovane_main)

drv_library(drv_container_file_handler
    SOURCES ${DRV_SRC_GEN}/ECOA_file_handler.cpp
    HEADERS ${DRV_SRC_GEN}/ECOA_file_handler.hpp
    PUBLIC drv_shared_types)

# What passes between the container and a module: the module's entry points and the container
# interface it calls, and the PINFO file layout (shared with Brelwick).
drv_library(drv_module_interface
    HEADERS ${DRV_MODULE_DIR}/Drovane_main.hpp ${DRV_MODULE_DIR}/Drovane_main_container.hpp
            ${DRV_MODULE_DIR}/Drovane_main_pinfo_layout.hpp
    PUBLIC drv_shared_types)

# The entries of the module instance queue and the clients of a request.
drv_library(drv_ili_types
    HEADERS ${DRV_INCLUDE}/ILI_Message.hpp ${DRV_INCLUDE}/Client_Info_Type.hpp
    PUBLIC drv_shared_types)

drv_library(drv_container
    SOURCES ${DRV_CONTAINER_SRC}/Drovane_Manager.cpp ${DRV_CONTAINER_SRC}/Drovane_main_container.cpp
            ${DRV_CONTAINER_SRC}/Drovane_main_t/Drovane_Drovane_main_t_ILI.cpp
            ${DRV_CONTAINER_SRC}/Drovane_main_Instance/Drovane_Drovane_main_Instance_Controller.cpp
    HEADERS ${DRV_CONTAINER_SRC}/Drovane_Manager.hpp
            ${DRV_CONTAINER_SRC}/Drovane_main_t/Drovane_Drovane_main_t_ILI.hpp
            ${DRV_CONTAINER_SRC}/Drovane_main_Instance/Drovane_Drovane_main_Instance_Controller.hpp
    PUBLIC drv_module_interface drv_ili_types
    PRIVATE drv_apos_core drv_apos_message_queue drv_apos_liveness drv_apos_binding
            drv_apos_stdout drv_container_file_handler drv_time_utils drv_eli_serial drv_log_pd
            drv_bounded_format)

# The module implementation: an object library, linked whole into the program that hosts it.
drv_library(drv_module OBJECT
    SOURCES ${DRV_MODULE_DIR}/Drovane_main.cpp
    PUBLIC drv_module_interface drv_container)

# Component container, node file handler and the module implementation.
add_library(drv_file_handler OBJECT ${DRV_SRC_GEN}/ECOA_file_handler.cpp)
add_library(drv_container OBJECT
    ${DRV_CONTAINER_SRC}/Drovane_Manager.cpp
    ${DRV_CONTAINER_SRC}/Drovane_main_container.cpp
    ${DRV_CONTAINER_SRC}/Drovane_main_t/Drovane_Drovane_main_t_ILI.cpp
    ${DRV_CONTAINER_SRC}/Drovane_main_Instance/Drovane_Drovane_main_Instance_Controller.cpp)
add_library(drv_module OBJECT ${DRV_MODULE_SRC}/Drovane_main.cpp)
target_link_libraries(drv_module PUBLIC drv_apos_stdout)

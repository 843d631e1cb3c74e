# Logging, time utilities and type serialisation.
add_library(drv_log OBJECT ${DRV_SRC_GEN}/ecoaLog.cpp)
target_link_libraries(drv_log PUBLIC drv_apos_stdout)
add_library(drv_pd_log OBJECT ${DRV_PD_SRC}/pdDrovane_ecoaLog.cpp)
add_library(drv_time_utils OBJECT ${DRV_SRC_GEN}/ECOA_time_utils.cpp)
add_library(drv_serial OBJECT
    ${CMAKE_SOURCE_DIR}/Steps/output/src/Defaulter.cpp
    ${CMAKE_SOURCE_DIR}/Steps/output/src/ELI_ECOA__serialiser.cpp
    ${CMAKE_SOURCE_DIR}/Steps/output/src/ELI_ECOA__deserialiser.cpp
    ${CMAKE_SOURCE_DIR}/Steps/output/src/ELI_In__deserialiser.cpp
    ${CMAKE_SOURCE_DIR}/Steps/output/src/ELI_Out__serialiser.cpp)

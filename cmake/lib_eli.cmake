# Fragmentation and reassembly.
add_library(drv_fragment OBJECT ${CMAKE_SOURCE_DIR}/Steps/output/src/fragment.cpp)
add_library(drv_reassemble OBJECT ${CMAKE_SOURCE_DIR}/Steps/output/src/reassemble.cpp)

# drv_library(<name> [OBJECT] [SOURCES <files>] [HEADERS <files>] [HEADER_PREFIX <dir>]
#             [PUBLIC <targets>] [PRIVATE <targets>])
#
# One subsystem: its sources, the headers it offers its users, and what it depends on. The
# headers are linked into a folder of the build tree that holds them alone
# (build/<preset>/include/<name>/[<prefix>/]), and that folder is the target's only include
# directory. A unit therefore sees the headers of its own target and of the targets it links,
# nothing else: an include of a layer it does not depend on fails to build.
#
# With SOURCES the target is a static library (a program takes from it only what it calls, so
# that a test double linked beside it wins); OBJECT makes it an object library instead, linked
# whole into whoever names it (the module, whose entry points only the container calls, and the
# test doubles). Without SOURCES it is an interface library of headers.
function(drv_library name)
    cmake_parse_arguments(A "OBJECT" "HEADER_PREFIX" "SOURCES;HEADERS;PUBLIC;PRIVATE" ${ARGN})
    set(stage ${CMAKE_BINARY_DIR}/include/${name})
    set(dest ${stage})
    if(A_HEADER_PREFIX)
        set(dest ${stage}/${A_HEADER_PREFIX})
    endif()
    file(REMOVE_RECURSE ${stage})
    file(MAKE_DIRECTORY ${dest})
    foreach(header ${A_HEADERS})
        get_filename_component(header ${header} ABSOLUTE)
        get_filename_component(file_name ${header} NAME)
        file(CREATE_LINK ${header} ${dest}/${file_name} SYMBOLIC)
    endforeach()
    if(A_SOURCES)
        if(A_OBJECT)
            add_library(${name} OBJECT ${A_SOURCES} ${A_HEADERS})
        else()
            add_library(${name} STATIC ${A_SOURCES} ${A_HEADERS})
        endif()
        target_include_directories(${name} PUBLIC ${stage})
        target_link_libraries(${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
    else()
        add_library(${name} INTERFACE ${A_HEADERS})
        target_include_directories(${name} INTERFACE ${stage})
        target_link_libraries(${name} INTERFACE ${A_PUBLIC})
    endif()
endfunction()

# drv_library(<name> [OBJECT] [SOURCES <files>] [HEADERS <files>] [HEADER_PREFIX <dir>]
#             [PUBLIC <targets>] [PRIVATE <targets>])
#
# One subsystem: its sources, the headers it offers its users, and what it depends on. Each header
# gets a forwarding header of the same name in a folder of the build tree that holds the
# target's headers alone (build/<preset>/include/<name>/[<prefix>/]), and that folder is the
# target's only include directory. A unit therefore sees the headers of its own target and of
# the targets it links, nothing else: an include of a layer it does not depend on fails to
# build. The forwarding header names the real file, so that diagnostics, analysers and coverage
# see one path per header. (A source still finds the headers of its own folder, as any
# compiler looks there first, and several targets share a folder: the include check of
# cmake/drv_include_check.cmake refuses a header found so that the target does not link.)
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
    # Written only when their text changes, so that a new configure rebuilds nothing; a header
    # no longer offered goes.
    file(GLOB_RECURSE old_headers LIST_DIRECTORIES false ${stage}/*)
    set(new_headers "")
    set(offered "")
    set(offered_names "")
    foreach(header ${A_HEADERS})
        get_filename_component(header ${header} ABSOLUTE)
        get_filename_component(file_name ${header} NAME)
        list(APPEND offered ${header})
        if(A_HEADER_PREFIX)
            list(APPEND offered_names ${A_HEADER_PREFIX}/${file_name})
        else()
            list(APPEND offered_names ${file_name})
        endif()
        # A build folder of an older layout may hold a link to the real header here: writing
        # through it would overwrite the header itself.
        if(IS_SYMLINK ${dest}/${file_name})
            file(REMOVE ${dest}/${file_name})
        endif()
        file(CONFIGURE OUTPUT ${dest}/${file_name}
             CONTENT "// The header of ${name} as its users include it.\n#include \"${header}\"\n"
             @ONLY)
        list(APPEND new_headers ${dest}/${file_name})
    endforeach()
    foreach(old ${old_headers})
        if(NOT old IN_LIST new_headers)
            file(REMOVE ${old})
        endif()
    endforeach()
    file(MAKE_DIRECTORY ${dest})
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
    # For the include check (cmake/drv_include_check.cmake): each header and the name its users
    # include it by.
    set_target_properties(${name} PROPERTIES DRV_HEADERS "${offered}"
                                             DRV_HEADER_NAMES "${offered_names}")
endfunction()

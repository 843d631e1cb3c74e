cmake_minimum_required(VERSION 3.25)
# Configures the probe project with each case's deployment values in a fresh build folder: a bad
# value must stop the configure with one message naming the variable and the value; a good set
# must give the header, the unit's IPAddressAllow= list and the firewall's sets they stand for.
#   cmake -DPROBE=<probe source> -DWORK=<scratch folder> -P deployment_configure_test.cmake
set(failures 0)
set(case_number 0)

function(configure_probe out_status out_error)
    math(EXPR n "${case_number} + 1")
    set(case_number ${n} PARENT_SCOPE)
    set(dir ${WORK}/case${n})
    file(REMOVE_RECURSE ${dir})
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROBE} -B ${dir} ${ARGN}
        RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
    set(${out_status} ${status} PARENT_SCOPE)
    set(${out_error} "${error}" PARENT_SCOPE)
    set(probe_dir ${dir} PARENT_SCOPE)
endfunction()

# expect(<condition as if() takes it> MESSAGE <text>)
macro(expect)
    cmake_parse_arguments(E "" "" "MESSAGE" ${ARGN})
    if(NOT (${E_UNPARSED_ARGUMENTS}))
        message(SEND_ERROR "${E_MESSAGE}")
        math(EXPR failures "${failures} + 1")
    endif()
endmacro()

# variable|value: each must be refused, by name and value.
set(bad
    "DRV_PLATFORM_MANAGER_ADDRESS|pm-board"
    "DRV_PLATFORM_MANAGER_ADDRESS|10.77.0"
    "DRV_PLATFORM_MANAGER_ADDRESS|256.1.1.1"
    "DRV_PLATFORM_MANAGER_ADDRESS|10.77.0.2/32"
    "DRV_PLATFORM_MANAGER_ADDRESS|010.77.0.2"
    "DRV_PLATFORM_MANAGER_ADDRESS|0.0.0.0"
    "DRV_PLATFORM_MANAGER_ADDRESS|255.255.255.255"
    "DRV_PLATFORM_MANAGER_ADDRESS| 10.77.0.2"
    "DRV_PLATFORM_MANAGER_ADDRESS|"
    "DRV_MONITORING_ADDRESS|workstation.local"
    "DRV_MONITORING_ADDRESS|10.77.0.3.4"
    "DRV_PLATFORM_MANAGER_PORT|0"
    "DRV_PLATFORM_MANAGER_PORT|65536"
    "DRV_MONITORING_PORT|-1"
    "DRV_MONITORING_PORT|060421"
    "DRV_RECEIVE_PORT|http"
    "DRV_RECEIVE_PORT|"
    "DRV_ACCEPTED_SENDERS|10.77.1.0/33"
    "DRV_ACCEPTED_SENDERS|10.77.1.5/24"
    "DRV_ACCEPTED_SENDERS|10.77.1.0/24,lab-net"
    "DRV_ACCEPTED_SENDERS|10.77.1.0/"
    # The platform manager on this host at the domain's own receive port.
    "DRV_PLATFORM_MANAGER_PORT|60000")
foreach(entry IN LISTS bad)
    string(REGEX REPLACE "\\|.*" "" variable "${entry}")
    string(REGEX REPLACE "^[^|]*\\|" "" value "${entry}")
    configure_probe(status error "-D${variable}=${value}")
    expect(NOT status EQUAL 0 MESSAGE "${variable}=\"${value}\": the configure succeeded")
    string(FIND "${error}" "${variable}=\"${value}\"" at)
    expect(NOT at EQUAL -1 MESSAGE "${variable}=\"${value}\": the message does not name it:\n${error}")
    string(REGEX MATCHALL "CMake Error" errors "${error}")
    list(LENGTH errors count)
    expect(count EQUAL 1 MESSAGE "${variable}=\"${value}\": ${count} errors, not one:\n${error}")
endforeach()

# Good sets: the header's accepted list and the unit's list, as they must read.
configure_probe(status error)
expect(status EQUAL 0 MESSAGE "the default values are refused:\n${error}")
file(READ ${probe_dir}/generated/drv_deployment.hpp header)
file(READ ${probe_dir}/ip_address_allow.txt allow)
expect(allow STREQUAL "localhost" MESSAGE "default: IPAddressAllow=${allow}")
file(READ ${probe_dir}/nft_sets.txt nft_sets)
expect(nft_sets STREQUAL "\n" MESSAGE "default: the firewall's sets are not empty: ${nft_sets}")
foreach(line "std::array<Ipv4_Network, 0> ACCEPTED_SENDERS"
        "PF_MANAGER_IN_ADDR = Network_Order(0x7f000001u);"
        "MONITORING_IN_ADDR = Network_Order(0x7f000001u);"
        "PF_MANAGER_ADDRESS[] = \"127.0.0.1\";" "MONITORING_ADDRESS[] = \"127.0.0.1\";"
        "PF_MANAGER_PORT = 60001;" "MONITORING_PORT = 60421;" "RECEIVE_PORT = 60000;"
        "IS_DEFAULT = true;")
    string(FIND "${header}" "${line}" at)
    expect(NOT at EQUAL -1 MESSAGE "default: no \"${line}\" in\n${header}")
endforeach()

configure_probe(status error -DDRV_PLATFORM_MANAGER_ADDRESS=10.77.0.2
    -DDRV_MONITORING_ADDRESS=10.77.0.3 "-DDRV_ACCEPTED_SENDERS=10.77.1.0/24, 192.168.7.9"
    -DDRV_PLATFORM_MANAGER_PORT=61001 -DDRV_RECEIVE_PORT=61000 -DDRV_MONITORING_PORT=1)
expect(status EQUAL 0 MESSAGE "the deployment across hosts is refused:\n${error}")
file(READ ${probe_dir}/generated/drv_deployment.hpp header)
file(READ ${probe_dir}/ip_address_allow.txt allow)
expect(allow STREQUAL "localhost 10.77.0.2 10.77.0.3 10.77.1.0/24 192.168.7.9"
       MESSAGE "across hosts: IPAddressAllow=${allow}")
file(READ ${probe_dir}/nft_sets.txt nft_sets)
expect(nft_sets STREQUAL "elements = { 10.77.0.2, 10.77.1.0/24, 192.168.7.9 }
elements = { 10.77.0.3, 10.77.0.2, 10.77.1.0/24, 192.168.7.9 }"
       MESSAGE "across hosts: the firewall's senders and peers are\n${nft_sets}")
string(FIND "${header}" "std::array<Ipv4_Network, 3> ACCEPTED_SENDERS{{
    Ipv4_Network{0xa4d0002u, 0xffffffffu},
    Ipv4_Network{0xa4d0100u, 0xffffff00u},
    Ipv4_Network{0xc0a80709u, 0xffffffffu},
}};" at)
expect(NOT at EQUAL -1 MESSAGE "across hosts: the accepted list is not the platform manager and the two:\n${header}")
foreach(line "PF_MANAGER_ADDRESS[] = \"10.77.0.2\";" "MONITORING_ADDRESS[] = \"10.77.0.3\";"
        "PF_MANAGER_IN_ADDR = Network_Order(0xa4d0002u);"
        "MONITORING_IN_ADDR = Network_Order(0xa4d0003u);"
        "PF_MANAGER_PORT = 61001;" "MONITORING_PORT = 1;" "RECEIVE_PORT = 61000;"
        "ACCEPTED_SENDERS_TEXT[] = \"10.77.1.0/24,192.168.7.9\";" "IS_DEFAULT = false;")
    string(FIND "${header}" "${line}" at)
    expect(NOT at EQUAL -1 MESSAGE "across hosts: no \"${line}\" in\n${header}")
endforeach()

# A list given as CMake's own, with semicolons (as a preset or an initial cache gives it), and a
# network of everything.
file(WRITE ${WORK}/semicolons.cmake
     "set(DRV_ACCEPTED_SENDERS \"10.77.1.0/24;0.0.0.0/0\" CACHE STRING \"\")\n")
configure_probe(status error -C ${WORK}/semicolons.cmake)
expect(status EQUAL 0 MESSAGE "a semicolon list is refused:\n${error}")
file(READ ${probe_dir}/generated/drv_deployment.hpp header)
string(FIND "${header}" "Ipv4_Network{0x0u, 0x0u}," at)
expect(NOT at EQUAL -1 MESSAGE "0.0.0.0/0 is not the mask 0:\n${header}")

file(REMOVE_RECURSE ${WORK})
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} check(s) failed")
endif()

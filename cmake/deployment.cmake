# The deployment a build is for: where the platform manager and the monitoring tool listen, the
# port the domain receives on, and the senders it accepts besides this host. They are chosen
# when the platform is built, like every other fixed value, and the program reads nothing at run
# time: the values are checked here, once, and reach the program through one generated header
# (drv_deployment.hpp), the service unit through DRV_IP_ADDRESS_ALLOW, the example firewall
# through DRV_NFT_SENDERS and DRV_NFT_PEERS, and the manual page and the package's README
# through the same variables.
#
#   DRV_PLATFORM_MANAGER_ADDRESS  dotted quad               127.0.0.1
#   DRV_PLATFORM_MANAGER_PORT     1-65535                   60001
#   DRV_MONITORING_ADDRESS        dotted quad               127.0.0.1
#   DRV_MONITORING_PORT           1-65535                   60421
#   DRV_RECEIVE_PORT              1-65535                   60000
#   DRV_ACCEPTED_SENDERS          addresses or networks     empty: this host only
#                                 (10.77.1.0/24), separated
#                                 by commas or semicolons
#
# A host name is refused: the program resolves nothing, so a name would compile and then fail
# at every send. The platform manager's address is always accepted as a sender.

# drv_deployment_parse_ipv4(<text> <out_address> <out_prefix> <out_error>)
#   <text> as a dotted quad with an optional /prefix: the address as a number and the prefix
#   (32 without one), or an error text and both empty. Octets with leading zeros are refused, as
#   the C library reads them as octal.
function(drv_deployment_parse_ipv4 text out_address out_prefix out_error)
    set(${out_address} "" PARENT_SCOPE)
    set(${out_prefix} "" PARENT_SCOPE)
    set(octet "(0|[1-9][0-9]?[0-9]?)")
    if(NOT text MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}(/(0|[1-9][0-9]?))?$")
        set(${out_error} "is not an IPv4 address in dotted-quad form" PARENT_SCOPE)
        return()
    endif()
    set(address 0)
    foreach(i 1 2 3 4)
        if(CMAKE_MATCH_${i} GREATER 255)
            set(${out_error} "has an octet above 255" PARENT_SCOPE)
            return()
        endif()
        math(EXPR address "(${address} << 8) + ${CMAKE_MATCH_${i}}")
    endforeach()
    set(prefix 32)
    if(NOT "${CMAKE_MATCH_6}" STREQUAL "")
        set(prefix ${CMAKE_MATCH_6})
        if(prefix GREATER 32)
            set(${out_error} "has a prefix length above 32" PARENT_SCOPE)
            return()
        endif()
    endif()
    set(${out_address} ${address} PARENT_SCOPE)
    set(${out_prefix} ${prefix} PARENT_SCOPE)
    set(${out_error} "" PARENT_SCOPE)
endfunction()

# The mask of a prefix length, as a number.
function(drv_deployment_mask prefix out_mask)
    if(prefix EQUAL 0)
        set(${out_mask} 0 PARENT_SCOPE)
    else()
        math(EXPR mask "(0xFFFFFFFF << (32 - ${prefix})) & 0xFFFFFFFF")
        set(${out_mask} ${mask} PARENT_SCOPE)
    endif()
endfunction()

# An address as a C++ literal of its number in host byte order.
function(drv_deployment_host_order address out_literal)
    math(EXPR hex "${address}" OUTPUT_FORMAT HEXADECIMAL)
    set(${out_literal} "${hex}u" PARENT_SCOPE)
endfunction()

# The elements line of an nftables set for a list of addresses and networks; empty for none (a
# set without elements matches nothing).
function(drv_deployment_nft_elements list out_line)
    set(line "")
    if(list)
        string(REPLACE ";" ", " line "${list}")
        set(line "elements = { ${line} }")
    endif()
    set(${out_line} "${line}" PARENT_SCOPE)
endfunction()

function(drv_deployment_fail name value why)
    message(FATAL_ERROR "${name}=\"${value}\" ${why}")
endfunction()

# A peer's address: one host, neither "this network" (0/8) nor the broadcast address, to which
# a datagram is not sent as it is to a peer.
function(drv_deployment_check_peer name out_address)
    set(value "${${name}}")
    drv_deployment_parse_ipv4("${value}" address prefix error)
    if(error STREQUAL "" AND NOT value MATCHES "^[0-9.]+$")
        set(error "is a network: a peer is one address, without a /prefix")
    endif()
    if(error STREQUAL "" AND (address LESS 16777216 OR address EQUAL 4294967295))
        set(error "is not an address a datagram can be sent to (0.0.0.0/8 or the broadcast address)")
    endif()
    if(NOT error STREQUAL "")
        drv_deployment_fail(${name} "${value}"
            "${error}; give the peer's IPv4 address, such as 10.77.0.2 (host names are not resolved)")
    endif()
    set(${out_address} ${address} PARENT_SCOPE)
endfunction()

function(drv_deployment_check_port name)
    set(value "${${name}}")
    if(NOT value MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" OR value GREATER 65535)
        drv_deployment_fail(${name} "${value}" "is not a UDP port from 1 to 65535")
    endif()
endfunction()

# drv_deployment_configure(<prefix> <header>)
#   Checks the deployment's variables <prefix>PLATFORM_MANAGER_ADDRESS, ..._PORT,
#   <prefix>MONITORING_ADDRESS, ..._PORT, <prefix>RECEIVE_PORT and <prefix>ACCEPTED_SENDERS (a
#   configure that meets a bad one stops with one message naming the variable and its value),
#   writes <header> for them, and sets in the caller's scope <prefix>IP_ADDRESS_ALLOW, the unit's
#   IPAddressAllow= list, <prefix>ACCEPTED_LIST, the accepted senders as a CMake list, and
#   <prefix>NFT_SENDERS and <prefix>NFT_PEERS, the elements lines of the firewall's two sets.
function(drv_deployment_configure prefix header)
    set(pm ${prefix}PLATFORM_MANAGER_ADDRESS)
    set(mon ${prefix}MONITORING_ADDRESS)
    drv_deployment_check_peer(${pm} pm_address)
    drv_deployment_check_peer(${mon} mon_address)
    foreach(port PLATFORM_MANAGER_PORT MONITORING_PORT RECEIVE_PORT)
        drv_deployment_check_port(${prefix}${port})
    endforeach()
    # A peer on this host at the receive port would be the domain itself.
    foreach(peer PLATFORM_MANAGER MONITORING)
        if(${prefix}${peer}_ADDRESS MATCHES "^127\\." AND
           ${prefix}${peer}_PORT EQUAL ${prefix}RECEIVE_PORT)
            drv_deployment_fail(${prefix}${peer}_PORT "${${prefix}${peer}_PORT}"
                "is the receive port ${prefix}RECEIVE_PORT on this host: the domain would send to itself")
        endif()
    endforeach()

    # The sender check's list: the platform manager, then the configured networks. This host's
    # loopback, 127.0.0.0/8, needs no entry: the check and the unit's "localhost" hold it.
    set(entries "")
    set(count 0)
    set(allow localhost)
    # The firewall's sets (packaging/drovane.nft.in): who may send, and who may also report
    # that a datagram of the domain was not delivered (the monitoring tool's host). This host
    # needs no entry there either: the ruleset admits the loopback interface as a whole.
    set(nft_senders "")
    set(nft_peers "")
    set(PF_MANAGER_ON_THIS_HOST true)
    if(NOT ${pm} MATCHES "^127\\.")
        set(PF_MANAGER_ON_THIS_HOST false)
        math(EXPR hex "${pm_address}" OUTPUT_FORMAT HEXADECIMAL)
        string(APPEND entries "    Ipv4_Network{${hex}u, 0xffffffffu},\n")
        math(EXPR count "${count} + 1")
        list(APPEND allow ${${pm}})
        list(APPEND nft_senders ${${pm}})
    endif()
    if(NOT ${mon} MATCHES "^127\\.")
        list(APPEND allow ${${mon}})
        list(APPEND nft_peers ${${mon}})
    endif()
    set(accepted "${${prefix}ACCEPTED_SENDERS}")
    string(REPLACE "," ";" accepted "${accepted}")
    set(accepted_text "")
    foreach(network ${accepted})
        string(STRIP "${network}" network)
        if(network STREQUAL "")
            continue()
        endif()
        drv_deployment_parse_ipv4("${network}" address length error)
        if(error STREQUAL "")
            drv_deployment_mask(${length} mask)
            math(EXPR host_bits "${address} & ~${mask} & 0xFFFFFFFF")
            if(NOT host_bits EQUAL 0)
                set(error "sets bits outside its /${length} network")
            endif()
        endif()
        if(NOT error STREQUAL "")
            drv_deployment_fail(${prefix}ACCEPTED_SENDERS "${${prefix}ACCEPTED_SENDERS}"
                "holds \"${network}\", which ${error}; give IPv4 addresses or networks such as 10.77.1.0/24, separated by commas")
        endif()
        math(EXPR hex_address "${address}" OUTPUT_FORMAT HEXADECIMAL)
        math(EXPR hex_mask "${mask}" OUTPUT_FORMAT HEXADECIMAL)
        string(APPEND entries "    Ipv4_Network{${hex_address}u, ${hex_mask}u},\n")
        math(EXPR count "${count} + 1")
        list(APPEND allow "${network}")
        list(APPEND accepted_text "${network}")
        list(APPEND nft_senders "${network}")
    endforeach()
    list(REMOVE_DUPLICATES allow)
    string(REPLACE ";" " " allow "${allow}")
    string(REPLACE ";" "," accepted_text "${accepted_text}")

    set(DEFAULT_DEPLOYMENT false)
    if(${pm} STREQUAL "127.0.0.1" AND ${prefix}PLATFORM_MANAGER_PORT EQUAL 60001 AND
       ${mon} STREQUAL "127.0.0.1" AND ${prefix}MONITORING_PORT EQUAL 60421 AND
       ${prefix}RECEIVE_PORT EQUAL 60000 AND accepted_text STREQUAL "")
        set(DEFAULT_DEPLOYMENT true)
    endif()
    set(PF_MANAGER_ADDRESS ${${pm}})
    set(PF_MANAGER_PORT ${${prefix}PLATFORM_MANAGER_PORT})
    set(MONITORING_ADDRESS ${${mon}})
    set(MONITORING_PORT ${${prefix}MONITORING_PORT})
    set(RECEIVE_PORT ${${prefix}RECEIVE_PORT})
    set(ACCEPTED_COUNT ${count})
    set(ACCEPTED_ENTRIES "${entries}")
    set(ACCEPTED_TEXT "${accepted_text}")
    drv_deployment_host_order(${pm_address} PF_MANAGER_HOST_ORDER)
    drv_deployment_host_order(${mon_address} MONITORING_HOST_ORDER)
    configure_file(${DRV_DEPLOYMENT_TEMPLATE} ${header} @ONLY)
    set(${prefix}IP_ADDRESS_ALLOW "${allow}" PARENT_SCOPE)
    list(APPEND nft_peers ${nft_senders})
    list(REMOVE_DUPLICATES nft_senders)
    list(REMOVE_DUPLICATES nft_peers)
    drv_deployment_nft_elements("${nft_senders}" nft_senders)
    drv_deployment_nft_elements("${nft_peers}" nft_peers)
    set(${prefix}NFT_SENDERS "${nft_senders}" PARENT_SCOPE)
    set(${prefix}NFT_PEERS "${nft_peers}" PARENT_SCOPE)
    string(REPLACE "," ";" accepted_text "${accepted_text}")
    set(${prefix}ACCEPTED_LIST "${accepted_text}" PARENT_SCOPE)
endfunction()

set(DRV_DEPLOYMENT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/drv_deployment.hpp.in)

set(DRV_PLATFORM_MANAGER_ADDRESS 127.0.0.1 CACHE STRING
    "IPv4 address (dotted quad) the platform manager listens on")
set(DRV_PLATFORM_MANAGER_PORT 60001 CACHE STRING "UDP port the platform manager listens on")
set(DRV_MONITORING_ADDRESS 127.0.0.1 CACHE STRING
    "IPv4 address (dotted quad) the monitoring tool listens on")
set(DRV_MONITORING_PORT 60421 CACHE STRING "UDP port the monitoring tool listens on")
set(DRV_RECEIVE_PORT 60000 CACHE STRING "UDP port pdDrovane receives on, on every local address")
set(DRV_ACCEPTED_SENDERS "" CACHE STRING
    "IPv4 addresses or networks (10.77.1.0/24), separated by commas, accepted as senders besides this host and the platform manager")

set(DRV_DEPLOYMENT_HEADER ${CMAKE_BINARY_DIR}/generated/drv_deployment.hpp)
drv_deployment_configure(DRV_ ${DRV_DEPLOYMENT_HEADER})

# For the manual page, the package's README and the unit's comments: who may send, as words
# (nothing in a build for this host alone, whose texts stay as they always were), and the peers
# with their ports.
set(drv_senders ${DRV_ACCEPTED_LIST})
if(NOT DRV_PLATFORM_MANAGER_ADDRESS MATCHES "^127\\.")
    list(PREPEND drv_senders "the platform manager")
endif()
set(DRV_DOC_SENDERS "")
if(drv_senders)
    list(POP_BACK drv_senders drv_last)
    list(PREPEND drv_senders "this host")
    string(REPLACE ";" ", " drv_senders "${drv_senders}")
    set(DRV_DOC_SENDERS " from ${drv_senders} and ${drv_last}")
endif()
set(DRV_DOC_PLATFORM_MANAGER ${DRV_PLATFORM_MANAGER_ADDRESS}:${DRV_PLATFORM_MANAGER_PORT})
set(DRV_DOC_MONITORING ${DRV_MONITORING_ADDRESS}:${DRV_MONITORING_PORT})

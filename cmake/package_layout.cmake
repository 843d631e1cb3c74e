# drv_package_layout(<prefix> <bin subdir> <unit dir> <bindir var> <servicedir var> <unitdir var>)
#   Where the programs, the service's folder and the service unit lie below an install prefix:
#   the programs in <prefix>/<bin subdir>; the service's folder, which holds the PINFO file as
#   configuration, in /etc/drovane for the prefixes / and /usr (as GNUInstallDirs places
#   configuration), <prefix>/etc/drovane otherwise; the unit in <unit dir> if it is absolute,
#   <prefix>/<unit dir> if it is relative, and if it is empty in /lib/systemd/system for the
#   prefixes / and /usr (where Debian keeps the units of its packages), <prefix>/lib/systemd/system
#   otherwise (systemd also looks in /usr/local/lib/systemd/system). Used when the build is
#   configured (the package's conffile list) and when it is installed (the unit), so both agree.
function(drv_package_layout prefix bin_subdir unit_dir bindir_var servicedir_var unitdir_var)
    string(REGEX REPLACE "/+$" "" prefix "${prefix}")
    if(IS_ABSOLUTE "${bin_subdir}")
        set(bindir ${bin_subdir})
    else()
        set(bindir ${prefix}/${bin_subdir})
    endif()
    if(prefix STREQUAL "" OR prefix STREQUAL "/usr")
        set(servicedir /etc/drovane)
        set(system_prefix /)
    else()
        set(servicedir ${prefix}/etc/drovane)
        set(system_prefix ${prefix}/)
    endif()
    if(unit_dir STREQUAL "")
        set(unitdir ${system_prefix}lib/systemd/system)
    elseif(IS_ABSOLUTE "${unit_dir}")
        set(unitdir ${unit_dir})
    else()
        set(unitdir ${prefix}/${unit_dir})
    endif()
    set(${bindir_var} ${bindir} PARENT_SCOPE)
    set(${servicedir_var} ${servicedir} PARENT_SCOPE)
    set(${unitdir_var} ${unitdir} PARENT_SCOPE)
endfunction()

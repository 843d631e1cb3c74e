# drv_package_layout(<prefix> <bin subdir> <bindir var> <servicedir var>)
#   Where the programs and the service's folder lie below an install prefix: the programs in
#   <prefix>/<bin subdir>; the service's folder, which holds the PINFO file as configuration,
#   in /etc/drovane for the prefixes / and /usr (as GNUInstallDirs places configuration),
#   <prefix>/etc/drovane otherwise. Used when the build is configured (the package's conffile
#   list) and when it is installed (the unit), so both agree.
function(drv_package_layout prefix bin_subdir bindir_var servicedir_var)
    string(REGEX REPLACE "/+$" "" prefix "${prefix}")
    if(IS_ABSOLUTE "${bin_subdir}")
        set(bindir ${bin_subdir})
    else()
        set(bindir ${prefix}/${bin_subdir})
    endif()
    if(prefix STREQUAL "" OR prefix STREQUAL "/usr")
        set(servicedir /etc/drovane)
    else()
        set(servicedir ${prefix}/etc/drovane)
    endif()
    set(${bindir_var} ${bindir} PARENT_SCOPE)
    set(${servicedir_var} ${servicedir} PARENT_SCOPE)
endfunction()

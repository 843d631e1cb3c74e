#!/bin/sh
# Runs a command inside a private network namespace with loopback up, so that tests binding the
# fixed UDP ports run in parallel and never touch the host's ports. As root: unshare -n; else
# unshare -rn (a user namespace). Where neither works, a test case is reported as skipped
# (exit 77) with the reason; listing the cases (--gtest_list_tests) still runs, outside.
if [ "$#" -eq 0 ]; then
    echo "usage: netns_run.sh COMMAND [ARG...]" >&2
    exit 2
fi
if [ "${DRV_IN_NETNS:-}" = 1 ]; then
    exec "$@"
fi
inner='ip link set lo up || exit 77; DRV_IN_NETNS=1; export DRV_IN_NETNS; exec "$@"'
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c "$inner" sh "$@"
fi
if unshare -rn true 2>/dev/null; then
    exec unshare -rn sh -c "$inner" sh "$@"
fi
for a in "$@"; do
    if [ "$a" = "--gtest_list_tests" ]; then
        exec "$@"
    fi
done
echo "SKIPPED: no private network namespace (unshare -n needs root, unshare -rn needs user namespaces)"
exit 77

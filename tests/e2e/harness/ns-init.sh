#!/bin/sh
# First process of a test's namespaces: brings up loopback and the veth links
# named on the command line (each with its peer "<name>p"), then runs the
# program given after "--" and exits with its status. --private-tmp mounts a
# tmpfs of the namespace's own on /tmp first.
# Usage: ns-init.sh [--private-tmp] [link ...] -- program [args]
set -e
# The system's own programs: the root's stand-ins come first in PATH.
system_program() { PATH=/usr/sbin:/sbin:/usr/bin:/bin command -v "$1"; }
ip=$(system_program ip)
"$ip" link set lo up
if [ "$1" = "--private-tmp" ]; then
    "$(system_program mount)" -t tmpfs -o mode=1777 boxtmp /tmp
    shift
fi
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    "$ip" link add "$1" type veth peer name "${1}p"
    "$ip" link set "$1" up
    "$ip" link set "${1}p" up
    shift
done
shift
set +e
"$@" &
child=$!
wait "$child"
exit $?

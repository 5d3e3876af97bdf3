#!/bin/sh
# First process of a test's namespaces: brings up loopback and the veth links
# named on the command line (each with its peer "<name>p"), then runs the
# program given after "--" and exits with its status.
# Usage: ns-init.sh [link ...] -- program [args]
set -e
ip=$(PATH=/usr/sbin:/sbin:/usr/bin:/bin command -v ip)
"$ip" link set lo up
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

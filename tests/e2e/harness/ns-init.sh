#!/bin/sh
# First process of a test's namespaces: brings up loopback and the veth links
# named on the command line (each with its peer "<name>p"), then runs the
# program given after "--" and exits with its status. --private-tmp mounts a
# tmpfs of the namespace's own on /tmp, where the program stays reachable. A
# link may carry options after its name:
# "eth0,mac=02:00:00:00:00:01,ip=10.0.0.2/24,gw=10.0.0.1" sets its MAC, gives
# it an address and a default route through the gateway. /sys is mounted again
# so that the box sees the namespace's own interfaces there. --pin=FILE binds
# the file on itself: nothing can be renamed over it (EBUSY), as over a file
# on a failing disk, while it can still be read and written in place.
# Usage: ns-init.sh [--private-tmp] [--pin=FILE ...] [link[,option...] ...] -- program [args]
set -e
# The system's own programs: the root's stand-ins come first in PATH.
system_program() { PATH=/usr/sbin:/sbin:/usr/bin:/bin command -v "$1"; }
ip=$(system_program ip)
mount=$(system_program mount)
"$ip" link set lo up
private_tmp=
if [ "$1" = "--private-tmp" ]; then
    private_tmp=yes
    shift
fi
"$mount" -t sysfs boxsys /sys
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    case $1 in
        --pin=*)
            "$mount" --bind "${1#--pin=}" "${1#--pin=}"
            shift
            continue
            ;;
    esac
    name=${1%%,*}
    options=${1#"$name"}
    "$ip" link add "$name" type veth peer name "${name}p"
    gateway=
    for option in $(echo "$options" | tr ',' ' '); do
        case $option in
            mac=*) "$ip" link set "$name" address "${option#mac=}" ;;
            ip=*) "$ip" address add "${option#ip=}" dev "$name" ;;
            gw=*) gateway=${option#gw=} ;;
        esac
    done
    "$ip" link set "$name" up
    "$ip" link set "${name}p" up
    [ -z "$gateway" ] || "$ip" route add default via "$gateway" dev "$name"
    shift
done
shift
if [ -n "$private_tmp" ]; then
    # The program may itself be under /tmp (a checkout there): the file,
    # opened before the tmpfs hides it, is bound at its path on the new /tmp.
    program=$(readlink -f "$1")
    exec 3<"$program"
    "$mount" -t tmpfs -o mode=1777 boxtmp /tmp
    case $program in
        /tmp/*)
            mkdir -p "$(dirname "$program")"
            : >"$program"
            "$mount" --no-canonicalize --bind /proc/self/fd/3 "$program"
            ;;
    esac
    exec 3<&-
fi
set +e
"$@" &
child=$!
wait "$child"
exit $?

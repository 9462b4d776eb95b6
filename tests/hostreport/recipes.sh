#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every command that README.md, docs/linkreport.1 and
# docs/linkreport-all.1 show, on namespaces built here, and checks the
# output each promises: a host namespace with a veth (two addresses) into a
# named container namespace that has a process.
#   recipes.sh BIN_DIR
# Exit status 77 means the namespaces could not be made here (skipped).
set -uo pipefail

bin=$(cd "${1:?usage: recipes.sh BIN_DIR}" && pwd)
if [[ $(id -u) -ne 0 ]] || ! command -v ip >/dev/null || ! command -v nsenter >/dev/null; then
    echo "SKIP: the recipes run as root, with ip and nsenter" >&2
    exit 77
fi

# The named namespaces are made in a mount namespace of the script's own,
# with a /run/netns of its own, so that a killed run leaves none behind.
if [[ -z "${LINKREPORT_RECIPES_OWN_MOUNTS:-}" ]]; then
    mkdir -p /run/netns
    LINKREPORT_RECIPES_OWN_MOUNTS=1 exec unshare -m --propagation private \
        bash -c 'mount -t tmpfs -o mode=0755 none /run/netns && exec "$0" "$@"' "$0" "$@"
fi

tag="lrr$$"
host="$tag-host" container="$tag-web"
work=$(mktemp -d)
sleeper=""
cleanup() {
    [[ -n "$sleeper" ]] && kill "$sleeper" 2>/dev/null
    ip netns del "$host" 2>/dev/null
    ip netns del "$container" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$host" && ip netns add "$container" || exit 77
ip -n "$host" link set lo up
ip -n "$host" link add veth1a2b address 8a:3f:62:10:aa:01 type veth \
    peer name eth0 address 0a:58:0a:58:00:02 netns "$container"
ip -n "$host" address add 10.88.0.1/16 dev veth1a2b
ip -n "$host" address add 10.89.0.1/16 dev veth1a2b
ip -n "$host" link set veth1a2b up
ip -n "$container" address add 10.88.0.2/16 dev eth0
# shellcheck source=tests/hostreport/sleeper.sh
. "$(dirname "$0")/sleeper.sh"
start_sleeper "$container"
inode=$(stat -L -c %i "/run/netns/$container")

failures=0
# check NAME COMMAND EXPECTED: runs COMMAND with sh inside the host
# namespace, the programs on PATH, and compares its standard output.
check() {
    local name=$1 command=$2 expected=$3 actual
    actual=$(cd "$work" && ip netns exec "$host" env PATH="$bin:$PATH" PID="$sleeper" \
        NAME="$container" sh -c 'sudo() { "$@"; }; '"$command" 2>&1; printf x)
    actual=${actual%x}
    if [[ "$actual" == "$expected" ]]; then
        echo "ok $name"
    else
        echo "FAIL $name: $command" >&2
        printf 'expected:\n%s\nactual:\n%s\n' "$expected" "$actual" >&2
        failures=$((failures + 1))
    fi
}

# Its peer is down: DOWN or LOWERLAYERDOWN, as the kernel says.
state=$(ip -n "$host" -o link show veth1a2b | sed -n 's/.* state \([A-Z]*\) .*/\1/p')
block="veth1a2b  8a:3f:62:10:aa:01 1500 UP
   10.88.0.1/16
   10.89.0.1/16
   State: $state, no carrier (peer eth0 in network namespace $inode (/run/netns/$container) is DOWN)
   Veth interface
   Peer: eth0 in network namespace $inode (/run/netns/$container)
"
# Where some process of the machine was not seen, a list of pids says so.
unseen() {
    grep -q -e '^Not shown: the network namespaces of ' -e ' held by the threads or descriptors of ' \
        -e '^Not shown: the processes of other PID namespaces ' -e '^Error finding ' \
        "$work/report" && printf '; some processes not seen'
}
header="Network namespace $inode, /run/netns/$container: pid $sleeper (sleep)"
header_rest="
lo   65536 DOWN

eth0  0a:58:0a:58:00:02 1500 DOWN
"
container_report="lo   65536 DOWN

eth0  0a:58:0a:58:00:02 1500 DOWN
   10.88.0.2/16
   Veth interface
   Peer likely in another namespace

"
check linkreport 'linkreport | head -3' "lo   65536 UP
   127.0.0.1/8

"
for command in 'sudo nsenter -t $PID -n linkreport' 'sudo ip netns exec $NAME linkreport' \
    'nsenter -t $PID -n linkreport' 'ip netns exec $NAME linkreport' \
    'ip netns exec $NAME linkreport | less' 'ip netns exec $NAME linkreport | cat'; do
    check "$command" "$command" "$container_report"
done
check 'CLICOLOR_FORCE=1 linkreport | less -R' \
    "CLICOLOR_FORCE=1 linkreport | less -R | head -1 | grep -c \"\$(printf '\\033')\\[\"" "1
"
check "linkreport | grep -c" \
    "ip netns exec \$NAME linkreport | grep -c 'Peer likely in another namespace'" "1
"
check 'sudo linkreport-all' 'sudo linkreport-all | grep -c "^Network namespace [0-9]*, current, /run/netns/'"$host"': pid "' "1
"
# Its exit status depends on the rest of the machine (another test's
# namespace may go meanwhile); the report is what the recipes read.
check 'linkreport-all > report' 'sudo linkreport-all > report' ""
check "awk -v RS= block" "awk -v RS= '/(^|\\n)veth1a2b /' report" "$block"
check "grep the far end's header" \
    "grep -A3 \"^Network namespace \$(awk -v RS= '/(^|\\n)veth1a2b /' report | sed -n 's/.* in network namespace \\([0-9]*\\).*/\\1/p')[,:]\" report" \
    "$header$(unseen)$header_rest"
check "grep every header" \
    "grep '^Network namespace ' report | grep -c -e '/run/netns/$host:' -e '/run/netns/$container:'" "2
"
check "linkreport-all | grep headers" "linkreport-all | grep '^Network namespace ' | grep -c ', /run/netns/$container: pid $sleeper (sleep)\\(; some processes not seen\\)\\?\$'" "1
"
# The first screen's "which container owns this veth?", word for word from
# README.md but for the veth's name.
readme=$(dirname "$0")/../../README.md
recipe=$(sed -n 's/^\$ \(sudo linkreport-all | awk -v RS= .*veth8a228eb .*\)$/\1/p' "$readme")
[[ -n $recipe ]] || { echo "FAIL: README.md has no one-line recipe for veth8a228eb" >&2; exit 1; }
check "which container owns a veth (README)" "${recipe//veth8a228eb/veth1a2b}" \
    "   Peer: eth0 in network namespace $inode (/run/netns/$container)
"
exit $((failures > 0))

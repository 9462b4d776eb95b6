#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Bridge ports made on the real kernel in namespaces of the test's own: a
# disabled port, an STP loop's blocking port, learning and flooding off,
# and VLAN filtering where the kernel allows it; each checked in the JSON
# document and the text.
#   bridge_ports.sh BIN_DIR
# Exit status 77 means the namespaces could not be made here (skipped).
set -uo pipefail

bin=$(cd "${1:?usage: bridge_ports.sh BIN_DIR}" && pwd)
if [[ $(id -u) -ne 0 ]] || ! command -v ip >/dev/null || ! command -v jq >/dev/null ||
    ! command -v bridge >/dev/null; then
    echo "SKIP: the bridge port tests run as root, with ip, bridge and jq" >&2
    exit 77
fi

tag="lrb$$"
host="$tag-host" pod="$tag-pod"
cleanup() { for name in "$host" "$pod"; do ip netns del "$name" 2>/dev/null; done; }
trap cleanup EXIT
ip netns add "$host" && ip netns add "$pod" || exit 77
here=$(stat -L -c %i "/run/netns/$host")
in_host() { ip -n "$host" "$@"; }

failures=0
# port NAME: the bridgePort object of NAME in the host namespace.
port() {
    "$bin/linkreport-all" --json |
        jq -c --argjson ns "$here" --arg name "$1" \
            '.namespaces[] | select(.inode == $ns) | .links[] | select(.name == $name) | .bridgePort'
}
expect() {  # expect WHAT GOT WANTED
    if [[ "$2" != "$3" ]]; then
        echo "FAIL: $1: got $2, wanted $3" >&2
        failures=$((failures + 1))
    fi
}

in_host link add br0 type bridge
in_host link add vp0 type veth peer name eth0 netns "$pod"
in_host link set vp0 master br0
in_host link set br0 up && in_host link set vp0 up && ip -n "$pod" link set eth0 up

ip netns exec "$host" bridge link set dev vp0 state 0
expect "state 0" "$(port vp0 | jq -r .state)" disabled
text=$("$bin/linkreport-all" | grep -A1 -F '   Master: br0' | grep -F 'Bridge port:' | head -1)
expect "text of state 0" "$text" "   Bridge port: disabled"

ip netns exec "$host" bridge link set dev vp0 state 3 learning off flood off hairpin on
expect "switches" "$(port vp0 | jq -c '[.state, .learning, .unicastFlood, .hairpin]')" \
    '["forwarding",false,false,true]'
text=$("$bin/linkreport-all" | grep -F 'Bridge port:' | head -1)
expect "text of switches" "$text" \
    "   Bridge port: forwarding, learning off, unicast flood off, hairpin on"

# Two bridges joined twice make a loop; STP blocks one of the four ports.
in_host link add br1 type bridge stp_state 1 forward_delay 200
in_host link add br2 type bridge stp_state 1 forward_delay 200
in_host link add la type veth peer name lb
in_host link add lc type veth peer name ld
in_host link set la master br1 && in_host link set lc master br1
in_host link set lb master br2 && in_host link set ld master br2
for link in br1 br2 la lb lc ld; do in_host link set "$link" up; done
blocked=""
for _ in $(seq 3000); do
    blocked=$(ip netns exec "$host" bridge -j link show | jq -r '.[] | select(.state == "blocking") | .ifname' | head -1)
    [[ -n "$blocked" ]] && break
    sleep 0.01
done
if [[ -z "$blocked" ]]; then
    echo "FAIL: STP blocked no port of the loop" >&2
    failures=$((failures + 1))
else
    expect "STP loop" "$(port "$blocked" | jq -r .state)" blocking
fi
expect "bridge stp" "$("$bin/linkreport-all" --json | jq -c --argjson ns "$here" \
    '.namespaces[] | select(.inode == $ns) | .links[] | select(.name == "br1") | .bridge.stpState')" 1

if in_host link set br0 type bridge vlan_filtering 1 2>/tmp/$tag.err; then
    expect "VLAN filtering" "$("$bin/linkreport-all" --json | jq -c --argjson ns "$here" \
        '.namespaces[] | select(.inode == $ns) | .links[] | select(.name == "br0") | .bridge.vlanFiltering')" true
else
    echo "SKIP part: VLAN filtering refused by this kernel: $(cat /tmp/$tag.err)" >&2
fi
rm -f "/tmp/$tag.err"
exit $((failures > 0))

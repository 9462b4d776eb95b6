# SPDX-License-Identifier: MIT
# Sourced by the release tests that run a shipped program in a real network
# namespace and compare its report with the native build's.
#
# make_namespace: makes a named namespace (ip netns, so that a container
# runtime can join it by path) holding the loopback link up, a veth pair
# with one end up and addressed, and a bridge with two networks. Sets
# $namespace, which the caller deletes when it exits. Returns 77 with the
# reason on stderr where no namespace can be made.
#
# compare NAME EXPECTED_FILE ACTUAL_FILE: reports ok or FAIL with the bytes
# of both, and counts failures in $failures.

failures=0
namespace=""

make_namespace() {
    if [[ $(id -u) -ne 0 ]] || ! command -v ip >/dev/null; then
        echo "SKIP: a named network namespace needs root and ip" >&2
        return 77
    fi
    namespace="linkreport-release-$$-$RANDOM"
    if ! ip netns add "$namespace" 2>/dev/null; then
        echo "SKIP: ip netns add fails here" >&2
        namespace=""
        return 77
    fi
    local in=(ip -n "$namespace")
    "${in[@]}" link set lo up &&
        "${in[@]}" link add veth0 address aa:bb:cc:00:00:01 type veth \
            peer name veth1 address aa:bb:cc:00:00:02 &&
        "${in[@]}" address add 192.168.50.1/24 dev veth1 &&
        "${in[@]}" link set veth1 up &&
        "${in[@]}" link add br0 address aa:bb:cc:00:00:03 type bridge &&
        "${in[@]}" address add 10.1.2.3/16 dev br0 &&
        "${in[@]}" address add 172.16.0.9/30 dev br0
}

compare() {
    local name=$1 expected=$2 actual=$3
    if cmp -s "$expected" "$actual"; then
        echo "ok $name"
    else
        echo "FAIL $name: the report differs" >&2
        echo "expected:" >&2
        od -c "$expected" >&2
        echo "actual:" >&2
        od -c "$actual" >&2
        failures=$((failures + 1))
    fi
}

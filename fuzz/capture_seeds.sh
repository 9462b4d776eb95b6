#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Rebuilds the kernel-captured seeds of the fuzz corpora: builds a namespace
# like those of the integration tests (loopback up, a bridge, a veth pair, a
# tun with a peer address, several addresses, a UTF-8 name), runs
# linkreport_capture in it and copies its files into fuzz/corpus/ as seed-*.
# Hand-made inputs (edge-*, the render seeds) and the named inputs that once
# found a fault are left alone.
#   fuzz/capture_seeds.sh BUILD-DIRECTORY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
capture="${1:?usage: capture_seeds.sh BUILD-DIRECTORY}/bin/linkreport_capture"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

setup='
ip link set lo up
ip link add br0 address 52:54:00:12:34:56 type bridge
ip addr add 10.0.2.15/24 dev br0
ip addr add 10.0.3.1/16 dev br0
ip link set br0 up
ip link add veth0 address aa:bb:cc:00:00:01 type veth peer name veth1 address aa:bb:cc:00:00:02
ip link set veth1 mtu 9000 up
ip addr add 192.168.50.1/24 dev veth1
ip link add "brü" type bridge
ip tuntap add mode tun name tun0
ip addr add 10.9.0.1 peer 10.9.0.2/32 dev tun0
'
if [[ $(id -u) -eq 0 ]]; then namespace=(unshare --net); else namespace=(unshare -rn); fi
"${namespace[@]}" sh -ec "$setup"' exec "$@"' sh "$capture" "$out"

for target in fuzz_parse_attributes fuzz_parse_link fuzz_parse_address fuzz_exchange; do
    mkdir -p "$here/corpus/$target"
    rm -f "$here/corpus/$target"/seed-*
    for file in "$out/$target"/*; do
        cp "$file" "$here/corpus/$target/seed-$(basename "$file")"
    done
done

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the release binary alone in an empty root directory inside a new
# network namespace, with an empty environment, and compares its report
# byte for byte. Nothing but the binary is in the root: no C library, no
# loader, no /proc, no /dev, so this passes only for a self-contained
# static executable.
#   chroot_report.sh BINARY
# Exit status 77 means the namespace could not be made here (skipped).
set -uo pipefail

binary=${1:?usage: chroot_report.sh BINARY}
skip=77

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp "$binary" "$root/linkreport"

chroot_tool=$(command -v chroot || true)
ip_tool=$(command -v ip || true)
if [[ -z "$chroot_tool" ]]; then
    echo "SKIP: no chroot command on this machine" >&2
    exit "$skip"
fi

# As root a plain network namespace will do; otherwise a user namespace
# maps us to root inside it, which grants the chroot.
if [[ $(id -u) -eq 0 ]]; then
    enter=(unshare --net)
else
    enter=(unshare --user --map-root-user --net)
fi
if ! "${enter[@]}" true 2>/dev/null; then
    echo "SKIP: cannot create a network namespace with: ${enter[*]}" >&2
    exit "$skip"
fi

failures=0

# check NAME EXPECTED SETUP: runs SETUP in a fresh namespace, then the
# binary in the empty root, and compares what it printed with EXPECTED.
check() {
    local name=$1 expected=$2 setup=$3 actual status
    actual=$("${enter[@]}" /bin/sh -c "$setup"'
        exec env -i "$1" "$2" /linkreport' sh "$chroot_tool" "$root"; printf x)
    status=$?
    actual=${actual%x}
    if [[ $status -ne 0 ]]; then
        echo "FAIL $name: exit status $status" >&2
        failures=$((failures + 1))
    elif [[ "$actual" != "$expected" ]]; then
        echo "FAIL $name: report differs" >&2
        printf 'expected:\n%s' "$expected" | od -c >&2
        printf 'actual:\n%s' "$actual" | od -c >&2
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
}

# A new namespace has only the loopback link, down and without addresses.
check "loopback down" $'lo   65536 DOWN\n\n' ':'

# Bringing it up gives it 127.0.0.1/8, which the address dump must find.
if [[ -n "$ip_tool" ]]; then
    check "loopback up" $'lo   65536 UP\n   127.0.0.1/8\n\n' "\"$ip_tool\" link set lo up || exit 1"
else
    echo "ok loopback up # SKIP no ip command to bring the link up"
fi

[[ $failures -eq 0 ]]

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a foreign-architecture build of linkreport under its user-mode
# emulator, started directly (not through binfmt), in a real network
# namespace with veths and addresses, and checks that its report is byte
# for byte the native build's.
#   emulated_report.sh NATIVE_BINARY FOREIGN_BINARY EMULATOR
# Exit status 77: skipped, with the reason (no namespace, or the emulator
# cannot run a program at all on this machine).
set -uo pipefail
native=${1:?usage: emulated_report.sh NATIVE FOREIGN EMULATOR}
foreign=${2:?usage: emulated_report.sh NATIVE FOREIGN EMULATOR}
emulator=${3:?usage: emulated_report.sh NATIVE FOREIGN EMULATOR}
# shellcheck source=tests/release/namespace.sh
. "$(dirname "$0")/namespace.sh"

if ! emulator_path=$(command -v "$emulator"); then
    echo "SKIP: no $emulator on this machine" >&2
    exit 77
fi
# An emulator that cannot start here is a skip; a binary that does not run
# under a working emulator is a failure.
if ! probe=$("$emulator_path" -version 2>&1); then
    echo "SKIP: $emulator cannot run here: $probe" >&2
    exit 77
fi
scratch=$(mktemp -d)
trap '[[ -n "$namespace" ]] && ip netns delete "$namespace"; rm -rf "$scratch"' EXIT
make_namespace || exit

# env -i: the same plain report whatever the caller's colour variables.
ip netns exec "$namespace" env -i "$native" >"$scratch/native" ||
    { echo "FAIL: the native binary exits with status $?" >&2; exit 1; }
ip netns exec "$namespace" env -i "$emulator_path" "$foreign" >"$scratch/foreign" ||
    { echo "FAIL: $foreign under $emulator exits with status $?" >&2; exit 1; }
[[ -s "$scratch/native" ]] || { echo "FAIL: the native report is empty" >&2; exit 1; }
compare "$(basename "$foreign") under $emulator" "$scratch/native" "$scratch/foreign"
[[ $failures -eq 0 ]]

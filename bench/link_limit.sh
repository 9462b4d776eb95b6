#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures linkreport-all --prometheus against one namespace of LINKS ifb
# links (default 20000) beside the program's own, with --max-links at its
# default and with no cut: series, file size, wall time and peak RSS.
#
#   bench/link_limit.sh [BUILD_DIR]    (default: build/ in the tree)
#
# Needs root. The run is alone in a PID, mount and network namespace of its
# own; the namespace it fills is made there, and goes with it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
[[ $(id -u) -eq 0 ]] || {
    echo "bench/link_limit.sh needs root, to make namespaces" >&2
    exit 1
}
exec unshare --mount --pid --fork --mount-proc --propagation private --net /bin/bash -ec '
    program=$1/bin/linkreport-all; links=$2
    ip link set lo up
    mount -t tmpfs lrlimit /run/netns
    ip netns add busy
    { for i in $(seq "$links"); do echo "link add i$i type ifb"; done; } | ip -n busy -batch -
    out=$(mktemp -d)
    echo "$(uname -sr), $(nproc) CPUs; $links links in one namespace"
    printf "%-22s %9s %10s %9s %13s\n" run series bytes "wall s" "peak RSS KiB"
    for limit in 256 $((links + 1000)); do
        /usr/bin/time -f "%e %M" -o "$out/time" "$program" --prometheus --max-links "$limit" \
            --output "$out/m.prom" || true
        read -r wall rss < <(tail -n 1 "$out/time")
        printf "%-22s %9s %10s %9s %13s\n" "--max-links $limit" "$(grep -vc "^#" "$out/m.prom")" \
            "$(stat -c %s "$out/m.prom")" "$wall" "$rss"
    done
    rm -rf "$out"
' sh "$build" "${LINKS:-20000}"

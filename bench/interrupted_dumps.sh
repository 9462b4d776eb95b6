#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures linkreport-all against a namespace whose every dump is
# interrupted: LINKS ifb links (default 20000) with four addresses each, and
# a loop adding and removing one address there all the while. Prints how
# many "Error getting addresses" lines one run writes, then the figures.
#
#   bench/interrupted_dumps.sh [BUILD_DIR]    (default: build-bench/ in the tree)
#
# Environment: LINKS, ROUNDS (default 11); BASELINE, another linkreport-all
# (an older build, say) run beside this tree's in every round, its rows
# marked "(baseline)".
# Needs root. The run is alone in a PID, mount and network namespace of its
# own; the namespace it fills is made there, and goes with it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
rounds=${ROUNDS:-11}
[[ $(id -u) -eq 0 ]] || {
    echo "bench/interrupted_dumps.sh needs root, to make namespaces" >&2
    exit 1
}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLINKREPORT_STATIC=ON -DLINKREPORT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target linkreport-all linkreport_measure >/dev/null

exec unshare --mount --pid --fork --mount-proc --propagation private --net /bin/bash -ec '
    build=$1; rounds=$2; links=$3; baseline=$4
    ip link set lo up
    mount -t tmpfs lrdumps /run/netns
    ip netns add busy
    { for i in $(seq "$links"); do echo "link add i$i type ifb"; done; } | ip -n busy -batch -
    { for i in $(seq "$links"); do for j in 1 2 3 4; do
        echo "addr add 10.$((i / 250)).$((i % 250)).$j/32 dev i$i"
    done; done; } | ip -n busy -batch -
    ip netns exec busy sh -c "while :; do ip addr add 192.0.2.1/32 dev lo;
        ip addr del 192.0.2.1/32 dev lo; done" >/dev/null 2>&1 &
    churn=$!
    for b in "$build/bin/linkreport-all" $baseline; do
        echo "$b: $("$b" | grep -c "Error getting addresses" || true) address failure lines" >&2
    done
    also=()
    [[ -z $baseline ]] || also=(--partial "$links-links(baseline)" "$baseline")
    results=$("$build/bin/linkreport_measure" "$rounds" --partial "$links-links" \
        "$build/bin/linkreport-all" "${also[@]}")
    kill "$churn"
    wait "$churn" 2>/dev/null || true
    echo "$(uname -sr), $(nproc) CPUs; medians over $rounds rounds"
    printf "%-28s %10s %9s %13s\n" command "wall ms" "CPU ms" "peak RSS KiB"
    while read -r label wall ratio cpu rss rssMax; do
        [[ -n $label ]] || continue
        printf "%-28s %10.3f %9.3f %13s\n" "$label" "$wall" "$cpu" "$rssMax"
    done <<<"$results"
' sh "$build" "$rounds" "${LINKS:-20000}" "${BASELINE:-}"

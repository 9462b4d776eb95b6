#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures linkreport-all against mount tables a user can make: a mount
# namespace with MOUNTS bind mounts (default 4000) of a directory whose
# path is some 3,874 bytes long, each line of its mountinfo some 7.9 KB,
# copied into TABLES mount namespaces in all (default 21: the program's own
# and one for each of TABLES - 1 sleeping processes). First the same run
# with no such mounts.
#
#   bench/mount_tables.sh [BUILD_DIR]    (default: build-bench/ in the tree)
#
# Environment: MOUNTS, TABLES, ROUNDS (default 11); BASELINE, another
# linkreport-all (an older build, say) run beside this tree's in every
# round, its rows marked "(baseline)".
# Needs root. The run is alone in a PID namespace (its /proc lists only its
# own processes) and a mount namespace of its own, with private propagation,
# where the mounts are made; they go with it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
rounds=${ROUNDS:-11}
[[ $(id -u) -eq 0 ]] || {
    echo "bench/mount_tables.sh needs root, to mount" >&2
    exit 1
}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLINKREPORT_STATIC=ON -DLINKREPORT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target linkreport-all linkreport_measure >/dev/null

exec unshare --mount --pid --fork --mount-proc --propagation private /bin/bash -ec '
    build=$1; rounds=$2; mounts=$3; tables=$4; baseline=$5
    results=""
    measure() {
        local also=()
        [[ -z $baseline ]] || also=(--partial "$1(baseline)" "$baseline")
        results+=$("$build/bin/linkreport_measure" "$rounds" --partial "$1" \
            "$build/bin/linkreport-all" "${also[@]}")$'"'"'\n'"'"'
    }
    measure no-bind-mounts
    top=$(mktemp -d /tmp/lrmounts.XXXXXX)
    mount -t tmpfs lrmounts "$top"
    # Components of 210 bytes under the mount, cut at 3,874 bytes.
    path=$top
    for _ in $(seq 19); do path+=/$(printf "d%.0s" $(seq 210)); done
    path=${path:0:3874}
    mkdir -p "$path"
    for _ in $(seq "$mounts"); do mount --bind "$path" "$path"; done
    pids=()
    for _ in $(seq $((tables - 1))); do
        unshare --mount --propagation private sleep 100000 &
        pids+=($!)
    done
    # Each sleeper is in a mount namespace of its own once its comm is sleep.
    for pid in "${pids[@]}"; do
        for _ in $(seq 1000); do
            [[ $(cat /proc/$pid/comm 2>/dev/null) == sleep ]] && break
            sleep 0.01
        done
    done
    echo "one table: $(wc -c </proc/self/mountinfo) bytes, ${#path}-byte path" >&2
    "$build/bin/linkreport-all" | grep "^Not shown" >&2 || true
    measure "$tables-tables-of-$mounts"
    kill "${pids[@]}"
    wait "${pids[@]}" 2>/dev/null || true
    umount -l "$top"
    rmdir "$top"
    echo "$(uname -sr), $(nproc) CPUs; medians over $rounds rounds"
    printf "%-28s %10s %9s %13s\n" command "wall ms" "CPU ms" "peak RSS KiB"
    while read -r label wall ratio cpu rss rssMax; do
        [[ -n $label ]] || continue
        printf "%-28s %10.3f %9.3f %13s\n" "$label" "$wall" "$cpu" "$rssMax"
    done <<<"$results"
' sh "$build" "$rounds" "${MOUNTS:-4000}" "${TABLES:-21}" "${BASELINE:-}"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures whether linkreport-all --every holds anything from one round to
# the next: it runs --prometheus --every 1 --output into a file of its own
# for ROUNDS rounds, and after chosen rounds reads the process's resident
# size, its peak, and its open descriptors. Each round is a fresh reading,
# so the three stay flat after the first rounds.
#
#   bench/every_rounds.sh [BUILD_DIR]    (default: build-bench/ in the tree)
#
# Environment: ROUNDS (default 1000), NAMESPACES (default 20). A round a
# second: 1000 rounds take about 17 minutes. Needs root. The run is alone
# in PID and network namespaces of its own, with NAMESPACES more, each
# held by a process and joined to it by a veth pair, so that every round
# reads the same host whatever the machine does meanwhile. Those
# namespaces are the machine's too: run it when no host-wide test runs.
set -euo pipefail
if [[ "${EVERY_ROUNDS_INSIDE:-}" != 1 ]]; then
    [[ $(id -u) -eq 0 ]] || {
        echo "bench/every_rounds.sh needs root" >&2
        exit 1
    }
    EVERY_ROUNDS_INSIDE=1 exec unshare --net --pid --fork --mount --mount-proc "$0" "$@"
fi
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
rounds=${ROUNDS:-1000}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLINKREPORT_STATIC=ON -DLINKREPORT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target linkreport-all >/dev/null

ip link set lo up
for i in $(seq "${NAMESPACES:-20}"); do
    unshare --net sleep 100000 &
    sleep 0.05
    ip link add "h$i" type veth peer name eth0 netns "$!"
    ip link set "h$i" up
    # Both ends up: the host's own tests that --check it see no fault here.
    nsenter --net="/proc/$!/ns/net" ip link set eth0 up
done

work=$(mktemp -d)
target=$work/linkreport.prom
"$build/bin/linkreport-all" --prometheus --every 1 --output "$target" 2>"$work/errors" &
runner=$!
trap 'kill "$runner" 2>/dev/null || true; wait "$runner" 2>/dev/null || true; rm -rf "$work"' EXIT

# The rounds after which the process is looked at.
marks=" 1 2 10 100 $((rounds / 4)) $((rounds / 2)) $((rounds * 3 / 4)) $rounds "
printf '%8s %12s %12s %12s\n' round "rss KiB" "peak KiB" descriptors
round=0 last=
# A round ends when its file is renamed over the last one: a new inode.
while ((round < rounds)); do
    kill -0 "$runner" 2>/dev/null || {
        echo "linkreport-all ended after $round rounds:" >&2
        cat "$work/errors" >&2
        exit 1
    }
    inode=$(stat -c %i "$target" 2>/dev/null || true)
    if [[ -n $inode && $inode != "$last" ]]; then
        last=$inode
        round=$((round + 1))
        if [[ $marks == *" $round "* ]]; then
            rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$runner/status")
            peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$runner/status")
            descriptors=$(find "/proc/$runner/fd" -mindepth 1 | wc -l)
            printf '%8d %12d %12d %12d\n' "$round" "$rss" "$peak" "$descriptors"
        fi
    fi
    sleep 0.05
done
kill -TERM "$runner"
status=0
wait "$runner" || status=$?
echo "SIGTERM after $rounds rounds: status $status"

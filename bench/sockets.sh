#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures what copying every socket costs linkreport-all (as root, each
# socket:[N] it has not yet asked is copied from its process with
# pidfd_getfd and asked for its namespace): the same run on a namespace of
# its own, first with a few sockets, then with a process holding SOCKETS
# more (default 10000) and another holding one in a namespace of its own
# that only that socket holds, then with SHARERS processes (default 100)
# that hold the same SHARED sockets each (default 100), then with PROCESSES
# processes (default 1000) that share one socket in a namespace of their
# own, which only that socket holds.
#
#   bench/sockets.sh [BUILD_DIR]    (default: build-bench/ in the tree)
#
# Environment: SOCKETS, SHARERS, SHARED, PROCESSES, ROUNDS (default 21);
# BASELINE, another linkreport-all (an older build, say) run beside this
# tree's in every round, its rows marked "(baseline)".
# Needs root. The run is alone in a PID namespace (its /proc lists only its
# own processes) and a network namespace of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
rounds=${ROUNDS:-21}
[[ $(id -u) -eq 0 ]] || {
    echo "bench/sockets.sh needs root, to copy the sockets of other processes" >&2
    exit 1
}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLINKREPORT_STATIC=ON -DLINKREPORT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target linkreport-all linkreport_measure >/dev/null

exec unshare --net --mount --pid --fork --mount-proc /bin/bash -ec '
    build=$1; rounds=$2; sockets=$3; sharers=$4; shared=$5; processes=$6; baseline=$7
    ip link set lo up
    # Holds SOCKETS sockets, made in a namespace of its own when NEW is 1
    # (which only they then hold), in FORKS processes: it and its children,
    # which die with it. Prints a line once all are there.
    hold() {
        exec python3 -c "
import ctypes, os, resource, socket, sys, time
n, forks, new = map(int, sys.argv[1:])
libc = ctypes.CDLL(None, use_errno=True)
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 64, n + 64))
home = os.open(\"/proc/self/ns/net\", os.O_RDONLY)
if new:
    assert libc.unshare(0x40000000) == 0
held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(n)]
assert libc.setns(home, 0x40000000) == 0
os.close(home)
for _ in range(forks - 1):
    if os.fork() == 0:
        libc.prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
        if os.getppid() == 1:
            os._exit(0)
        while True:
            time.sleep(100000)
print(len(held), flush=True)
while True:
    time.sleep(100000)
" "$@"
    }
    pids=()
    start() {
        local ready=/tmp/lrsockets.$$.${#pids[@]}
        hold "$@" >"$ready" &
        pids+=($!)
        for _ in $(seq 1000); do [[ -s $ready ]] && break; sleep 0.01; done
        rm -f "$ready"
    }
    stop() {
        kill "${pids[@]}"
        wait "${pids[@]}" 2>/dev/null || true
        pids=()
    }
    # A case: its label, then the namespaces linkreport-all must find.
    results=""
    measure() {
        local found
        found=$("$build/bin/linkreport-all" | grep -c "^Network namespace " || true)
        [[ $found -eq $2 ]] || { echo "$1: found $found namespaces, not $2" >&2; exit 1; }
        local also=()
        [[ -z $baseline ]] || also=(--partial "$1(baseline)" "$baseline")
        results+=$("$build/bin/linkreport_measure" "$rounds" --partial "$1" \
            "$build/bin/linkreport-all" "${also[@]}")$'"'"'\n'"'"'
    }
    measure few-sockets 1
    start "$sockets" 1 0
    start 1 1 1
    measure "$sockets-sockets" 2
    stop
    start "$shared" "$sharers" 0
    measure "$sharers-share-$shared" 1
    stop
    start 1 "$processes" 1
    measure "$processes-share-1" 2
    stop
    echo "$(uname -sr), $(nproc) CPUs; medians over $rounds rounds"
    printf "%-28s %10s %9s %13s\n" command "wall ms" "CPU ms" "peak RSS KiB"
    while read -r label wall ratio cpu rss rssMax; do
        [[ -n $label ]] || continue
        printf "%-28s %10.3f %9.3f %13s\n" "$label" "$wall" "$cpu" "$rssMax"
    done <<<"$results"
' sh "$build" "$rounds" "${SOCKETS:-10000}" "${SHARERS:-100}" "${SHARED:-100}" \
    "${PROCESSES:-1000}" "${BASELINE:-}"

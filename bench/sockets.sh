#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures what copying every socket costs linkreport-all (as root, each
# socket:[N] descriptor of a process is copied with pidfd_getfd and asked for
# its namespace): the same run on a namespace of its own, first with a few
# sockets, then with a process holding SOCKETS more (default 10000) and
# another holding one in a namespace of its own that only that socket holds.
#
#   bench/sockets.sh [BUILD_DIR]    (default: build-bench/ in the tree)
#
# Environment: SOCKETS (default 10000), ROUNDS (default 21). Needs root.
# The run is alone in a PID namespace (its /proc lists only its own
# processes) and a network namespace of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
sockets=${SOCKETS:-10000}
rounds=${ROUNDS:-21}
[[ $(id -u) -eq 0 ]] || {
    echo "bench/sockets.sh needs root, to copy the sockets of other processes" >&2
    exit 1
}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLINKREPORT_STATIC=ON -DLINKREPORT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target linkreport-all linkreport_measure >/dev/null

exec unshare --net --mount --pid --fork --mount-proc /bin/bash -ec '
    build=$1; sockets=$2; rounds=$3
    ip link set lo up
    measure() {
        "$build/bin/linkreport_measure" "$rounds" -- "$1" "$build/bin/linkreport-all"
    }
    quiet=$(measure few-sockets)
    # SOCKETS sockets in one process, in this namespace.
    python3 -c "
import resource, socket, sys, time
n = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 64, n + 64))
held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(n)]
print(len(held), flush=True)
time.sleep(100000)
" "$sockets" >"/tmp/lrsockets.$$" &
    holder=$!
    # One socket alone holds a namespace.
    python3 -c "
import ctypes, os, socket, time
libc = ctypes.CDLL(None, use_errno=True)
home = os.open(\"/proc/self/ns/net\", os.O_RDONLY)
assert libc.unshare(0x40000000) == 0
kept = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
assert libc.setns(home, 0x40000000) == 0
os.close(home)
print(os.readlink(\"/proc/self/fd/%d\" % kept.fileno()), flush=True)
time.sleep(100000)
" >"/tmp/lrsocketns.$$" &
    lone=$!
    for _ in $(seq 500); do [[ -s /tmp/lrsockets.$$ && -s /tmp/lrsocketns.$$ ]] && break; sleep 0.01; done
    found=$("$build/bin/linkreport-all" | grep -c "^Network namespace " || true)
    busy=$(measure "$sockets-sockets")
    kill "$holder" "$lone"
    rm -f /tmp/lrsockets.$$ /tmp/lrsocketns.$$
    echo "$(uname -sr), $(nproc) CPUs; linkreport-all saw $found namespaces with the holders running"
    echo "medians over $rounds rounds"
    printf "%-16s %10s %9s %13s\n" command "wall ms" "CPU ms" "peak RSS KiB"
    while read -r label wall ratio cpu rss rssMax; do
        printf "%-16s %10.3f %9.3f %13s\n" "$label" "$wall" "$cpu" "$rssMax"
    done <<<"$quiet
$busy"
    [[ $found -eq 2 ]] || { echo "expected 2 namespaces, its own and the socket'"'"'s" >&2; exit 1; }
' sh "$build" "$sockets" "$rounds"

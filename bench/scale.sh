#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures linkreport-all as namespaces, processes and links grow, against
# the yardstick of only the calls a host-wide reading cannot do without
# (linkreport_floor --unavoidable: a stat of /proc/PID/ns/net per process,
# then per namespace one setns, one socket, a link dump and an address
# dump). Three sandboxes, one after the other, each a network, mount and
# PID namespace of this script's own:
#   namespaces  N namespaces (SIZES, default 300 1000 3000 10000, grown in
#               turn), each held by a sleeper, with lo and an eth0 holding
#               an IPv4 and an IPv6 address, paired with a host veth on a
#               bridge of the sandbox (a bridge takes 1,024 ports at most,
#               so each thousand has one of its own);
#   processes   PROCESSES sleepers (default 10000), a hundred to each of
#               the fixture's namespaces;
#   links       one namespace of LINKS links (default 20000: veth pairs
#               inside it, each end with an IPv4 address) besides lo.
# In each, linkreport-all in text, --json, --prometheus and --check runs
# alternately with the yardstick (linkreport_measure, ROUNDS rounds,
# default 11; the ratio is each one's wall time over the yardstick's in the
# same round), then the text and the yardstick once each under strace -c -f
# for their calls. With BASELINE set to another linkreport-all, its text
# runs in every round too, and under strace. The sizes of 10,000 and more
# take LARGE_ROUNDS rounds (default 5); STRACE_DIR keeps each strace summary.
# PHASES=against (with BASELINE) builds the first of SIZES and runs the text
# and the baseline's alone, the ratio then being the text's over the
# baseline's.
#
#   bench/scale.sh [BUILD_DIR]    (default: build-bench/ in the tree)
#
# Needs root. Nothing outside the sandboxes changes: the host of the
# fixture is the sandbox's own network namespace, every other nsfs mount is
# unmounted in its private mount namespace, and every sleeper, and with it
# every namespace and link, ends with its PID namespace. Addresses come
# from 198.18.0.0/15 and 2001:db8::/32, the ranges set aside for
# benchmarks and documentation.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# One sandbox: this script again, as PID 1 of namespaces of its own.
if [[ ${1:-} == --inside ]]; then
    phase=$2 build=$3 work=$4
    mount --make-rprivate /
    awk '$9 == "nsfs" { print $5 }' /proc/self/mountinfo | sort -r | while read -r m; do
        umount -l "$(printf "%b" "$m")" 2>/dev/null || true
    done
    # Each host veth's link-local address would otherwise change state when
    # its duplicate address detection ends, a second or more after it is
    # added, and interrupt the dumps of a fixture of thousands of them.
    echo 0 >/proc/sys/net/ipv6/conf/all/accept_dad
    echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad
    ip link set lo up
    rounds=${ROUNDS:-11}
    mkfifo "$work/ready"
    exec 3<>"$work/ready"
    built=0

    # Namespaces built+1 to $1, each with $2 sleepers besides its own, at
    # most 64 in the making at once.
    grow() {
        local to=$1 extra=$2 flight=0 i line bridge
        for ((i = built + 1; i <= to; i++)); do
            bridge=br$((i / 1000))
            if ((i % 1000 == 0 || i == built + 1)) && ! ip link show "$bridge" >/dev/null 2>&1; then
                ip link add "$bridge" type bridge
                ip link set "$bridge" up
            fi
            # The sandbox's init is PID 1 of its PID namespace, and its
            # network namespace is the fixture's host.
            unshare --net /bin/sh -c '
                i=$1 extra=$2
                echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad
                ip -b - <<EOF || { echo fail "$i" >"$3"; exit 1; }
link set lo up
link add eth0 type veth peer name veth$i netns 1
link set eth0 up
addr add 198.$((18 + i / 65536)).$((i / 256 % 256)).$((i % 256))/15 dev eth0
addr add 2001:db8::$(printf %x "$i")/64 dev eth0 nodad
EOF
                while [ "$extra" -gt 0 ]; do sleep 1000000 & extra=$((extra - 1)); done
                echo ok "$i" >"$3"
                exec sleep 1000000' sh "$i" "$extra" "$work/ready" </dev/null >/dev/null 2>&1 &
            if ((++flight >= 64)); then
                read -r line <&3
                [[ $line == ok* ]] || { echo "building namespace: $line" >&2; exit 1; }
                ((flight--))
            fi
        done
        for (( ; flight > 0; flight--)); do
            read -r line <&3
            [[ $line == ok* ]] || { echo "building namespace: $line" >&2; exit 1; }
        done
        for ((i = built + 1; i <= to; i++)); do
            echo "link set veth$i master br$((i / 1000)) up"
        done | ip -b -
        built=$to
    }

    # Waits until every host veth has its link-local address: the kernel
    # sees a veth's carrier some time after both ends are up, and only then
    # adds it, which would interrupt the dumps of the first runs.
    settle() {
        until [[ $(ip -o -6 addr show scope link 2>/dev/null | grep -c ' veth') -ge $built ]]; do
            sleep 0.1
        done
    }

    # Measures the four modes and the yardstick; prints LABEL figures lines
    # prefixed with `$1`.
    measure() {
        local tag=$1 label
        # The largest sizes take seconds a run.
        local count=$rounds
        [[ $tag =~ ^[0-9]+$ ]] && ((tag >= 10000)) && count=${LARGE_ROUNDS:-5}
        "$build/bin/linkreport_measure" "$count" \
            -- yardstick "$build/bin/linkreport_floor" --unavoidable \
            --partial text "$build/bin/linkreport-all" \
            --partial json "$build/bin/linkreport-all" --json \
            --partial prometheus "$build/bin/linkreport-all" --prometheus \
            --partial check "$build/bin/linkreport-all" --check \
            ${BASELINE:+--partial baseline "$BASELINE"} | sed "s/^/$tag /"
        # The calls of one run of each, threads included.
        for label in yardstick text ${BASELINE:+baseline}; do
            local command=("$build/bin/linkreport_floor" --unavoidable)
            [[ $label == text ]] && command=("$build/bin/linkreport-all")
            [[ $label == baseline ]] && command=("$BASELINE")
            strace -f -c -o "$work/strace" "${command[@]}" >/dev/null 2>&1 || true
            awk -v tag="$tag" -v label="$label" '$NF == "total" { print "calls", tag, label, $4 }' \
                "$work/strace"
            [[ -z ${STRACE_DIR:-} ]] || cp "$work/strace" "$STRACE_DIR/$tag-$label"
        done
    }

    case $phase in
        namespaces)
            for size in ${SIZES:-300 1000 3000 10000}; do
                echo "building $size namespaces" >&2
                start=$SECONDS
                grow "$size" 0
                echo "built in $((SECONDS - start)) s; measuring" >&2
                settle
                # Every namespace's eth0 must come out named from the host side.
                "$build/bin/linkreport-all" >"$work/report" 2>"$work/errors" || true
                named=$(grep -c '^   Peer: eth0 in network namespace ' "$work/report" || true)
                [[ $named -eq $size ]] || {
                    echo "named $named far ends, expected $size; the first errors and lines:" >&2
                    head -5 "$work/errors" "$work/report" >&2
                    exit 1
                }
                measure "$size"
            done
            ;;
        processes)
            processes=${PROCESSES:-10000}
            echo "building $processes processes in $((processes / 100)) namespaces" >&2
            grow $((processes / 100)) 99
            measure processes
            ;;
        against)
            # The text against the baseline's alone, in ROUNDS rounds: what a
            # change costs or saves.
            size=${SIZES%% *}
            echo "building $size namespaces" >&2
            grow "$size" 0
            settle
            "$build/bin/linkreport_measure" "$rounds" \
                --partial baseline "$BASELINE" \
                --partial text "$build/bin/linkreport-all" | sed "s/^/$size /"
            ;;
        links)
            links=${LINKS:-20000}
            echo "building a namespace of $links links" >&2
            unshare --net /bin/sh -c '
                ip link set lo up
                j=1
                while [ "$j" -le "$1" ]; do
                    echo "link add a$j type veth peer name b$j"
                    echo "link set a$j up"; echo "link set b$j up"
                    echo "addr add 198.$((18 + j / 65536)).$((j / 256 % 256)).$((j % 256))/15 dev a$j"
                    k=$((j + 1))
                    echo "addr add 198.$((18 + k / 65536)).$((k / 256 % 256)).$((k % 256))/15 dev b$j"
                    j=$((j + 2))
                done | ip -b - || { echo fail >"$2"; exit 1; }
                echo ok >"$2"
                exec sleep 1000000' sh "$links" "$work/ready" </dev/null >/dev/null 2>&1 &
            read -r line <&3
            [[ $line == ok* ]] || { echo "building the namespace failed" >&2; exit 1; }
            measure links
            ;;
    esac
    exit 0
fi

build=${1:-$top/build-bench}
[[ $(id -u) -eq 0 ]] || {
    echo "bench/scale.sh needs root, for namespaces of its own" >&2
    exit 1
}
"$top/scripts/deps" >&2
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLINKREPORT_STATIC=ON -DLINKREPORT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target linkreport-all linkreport_floor linkreport_measure >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$work/results
for phase in ${PHASES:-namespaces processes links}; do
    mkdir "$work/$phase"
    unshare --net --mount --pid --fork --mount-proc "$0" --inside "$phase" "$build" \
        "$work/$phase" >>"$results" || echo "the $phase sandbox failed; its figures so far follow" >&2
done

echo "$(uname -sr), $(nproc) CPUs, $(ROUNDS=${ROUNDS:-11}; echo "$ROUNDS") rounds; medians"
echo "ratio = wall time / the yardstick's in the same round; calls from strace -c -f of one run"
printf '%-10s %-11s %10s %7s %9s %13s %9s\n' host command "wall ms" ratio "CPU ms" "peak RSS KiB" calls
awk '
    $1 == "calls" { calls[$2 " " $3] = $4; next }
    { order[++n] = $0 }
    END {
        for (i = 1; i <= n; i++) {
            split(order[i], f, " ")
            c = calls[f[1] " " f[2]]
            printf "%-10s %-11s %10.2f %7.3f %9.2f %13s %9s\n", f[1], f[2], f[3], f[4], f[5], f[7], c
        }
    }' "$results"

# The growth exponent between sizes that follow each other, of the wall time.
echo
echo "growth exponents of the wall time between sizes, ln(t2/t1)/ln(N2/N1)"
awk '
    $1 ~ /^[0-9]+$/ { wall[$1 " " $2] = $3; if (!seen[$1]++) sizes[++n] = $1; if (!known[$2]++) labels[++m] = $2 }
    END {
        for (i = 2; i <= n; i++) {
            line = sizes[i - 1] " to " sizes[i] ":"
            for (j = 1; j <= m; j++) {
                a = wall[sizes[i - 1] " " labels[j]]; b = wall[sizes[i] " " labels[j]]
                line = line sprintf(" %s %.2f", labels[j], log(b / a) / log(sizes[i] / sizes[i - 1]))
            }
            print line
        }
    }' "$results"

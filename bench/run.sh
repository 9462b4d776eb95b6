#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the release binary against the kernel floor, the required floor
# and `ip -br -4 addr` in throw-away network namespaces of 1, 21, 201 and
# 1001 links (the loopback link plus veth pairs, every link with one IPv4
# address).
#
#   bench/run.sh [BUILD_DIR]        (default: build-bench/ in the tree)
#
# Environment: SIZES (default "1 21 201 1001"), ROUNDS_<size> to override
# the rounds at one size (ROUNDS_1001=51, say), COMPARE="LABEL=BINARY ..."
# to run other builds of linkreport in the same rounds (a build without
# some optimisation, say), each with its ratio to this one.
#
# The kernel floor (floor.cc) makes linkreport's dumps and nothing else; the
# required floor (required_floor.cc) makes every system call that linkreport
# must make. Before measuring, strace counts the system calls of linkreport
# and of the required floor at 21 links: the run fails when the totals
# differ by more than 5, since the floor would then no longer be the one
# linkreport is held to.
#
# The four commands run alternately, once each per round, from a small
# static parent (linkreport_measure) that takes wall time around fork and
# wait4 and the child's own CPU time and peak RSS from wait4. Ratios are
# medians of per-round ratios, so all figures of a row come from the same
# run. Addresses come from 198.18.0.0/15, the range set aside for
# benchmarks; the links stay down and no packet is sent.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# Inside one namespace: build the links, check the programs see them all,
# and measure. Prints the measuring parent's lines prefixed by the size.
# With COUNTS, the strace -c tables of linkreport and the required floor
# are left in COUNTS.linkreport and COUNTS.required.
inside() {
    local links=$1 rounds=$2 build=$3 counts=${4:-}
    local pairs=$(((links - 1) / 2))
    local batch
    batch=$(mktemp)
    {
        echo "link set lo up"
        for ((i = 0; i < pairs; i++)); do
            local third=$((i * 4 / 256)) fourth=$((i * 4 % 256))
            local net="198.$((18 + third / 256)).$((third % 256))"
            echo "link add bench${i}a type veth peer name bench${i}b"
            echo "address add ${net}.$((fourth + 1))/30 dev bench${i}a"
            echo "address add ${net}.$((fourth + 2))/30 dev bench${i}b"
        done
    } >"$batch"
    ip -batch "$batch"
    rm -f "$batch"

    local seen
    seen=$("$build/bin/linkreport" | grep -c '^[^ ]' || true)
    [[ "$seen" -eq "$links" ]] || {
        echo "expected $links links in the report, found $seen" >&2
        return 1
    }
    "$build/bin/linkreport_floor" | grep -q "^$links links," || {
        echo "the floor does not see $links links" >&2
        return 1
    }
    # The same block shape, so the same writes.
    local ours floor
    ours=$("$build/bin/linkreport" | wc -l)
    floor=$("$build/bin/linkreport_required_floor" | wc -l)
    [[ "$ours" -eq "$floor" ]] || {
        echo "the required floor writes $floor lines, linkreport $ours" >&2
        return 1
    }

    if [[ -n "$counts" ]]; then
        strace -f -c -U name,calls -o "$counts.linkreport" "$build/bin/linkreport" >/dev/null
        strace -f -c -U name,calls -o "$counts.required" "$build/bin/linkreport_required_floor" \
            >/dev/null
    fi

    local others=() entry
    for entry in ${COMPARE:-}; do
        others+=(-- "${entry%%=*}" "$build/compare/${entry%%=*}")
    done
    "$build/bin/linkreport_measure" "$rounds" \
        -- linkreport "$build/bin/linkreport" \
        "${others[@]}" \
        -- floor "$build/bin/linkreport_floor" \
        -- required-floor "$build/bin/linkreport_required_floor" \
        -- ip-br-4-addr "$(command -v ip)" -br -4 addr |
        sed "s/^/$links /"
}

if [[ "${1:-}" == --inside ]]; then
    shift
    inside "$@"
    exit
fi

build=${1:-$top/build-bench}
"$top/scripts/deps" strace >&2
# The configuration of scripts/release-check, so the binary measured is the
# one shipped.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLINKREPORT_STATIC=ON -DLINKREPORT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target linkreport linkreport_floor linkreport_required_floor \
    linkreport_measure >/dev/null

if [[ $(id -u) -eq 0 ]]; then
    enter=(unshare --net)
else
    enter=(unshare --user --map-root-user --net)
fi
"${enter[@]}" true || {
    echo "cannot create a network namespace with: ${enter[*]}" >&2
    exit 1
}

# Enough rounds for the median ratio to settle to about a hundredth on a
# virtual machine whose speed moves from one run to the next.
declare -A default_rounds=([1]=601 [21]=601 [201]=201 [1001]=61)
results=$(mktemp)
counts=$(mktemp)
# The programs run from fresh copies, all written the same way. How a file
# came into the page cache (written by the linker a moment ago, or read
# back from disk after an hour) decides how many pages each fault maps,
# which at 1 and 21 links moved a program's time by several hundredths.
copies=$(mktemp -d)
trap 'rm -f "$results" "$counts" "$counts".*; rm -rf "$copies"' EXIT
mkdir "$copies/bin"
for program in linkreport linkreport_floor linkreport_required_floor linkreport_measure; do
    cp "$build/bin/$program" "$copies/bin/"
done
mkdir "$copies/compare"
for entry in ${COMPARE:-}; do
    cp "${entry#*=}" "$copies/compare/${entry%%=*}"
done
chmod -R a+rX "$copies"
build=$copies
for links in ${SIZES:-1 21 201 1001}; do
    var="ROUNDS_$links"
    rounds=${!var:-${default_rounds[$links]:-51}}
    echo "measuring $links links, $rounds rounds" >&2
    countsHere=
    [[ $links -eq 21 ]] && countsHere=$counts
    env -i PATH="$PATH" COMPARE="${COMPARE:-}" "${enter[@]}" "$top/bench/run.sh" --inside \
        "$links" "$rounds" "$build" $countsHere >>"$results"
done
# At 21 links even when SIZES leaves that size out: the system-call check
# holds for every run.
if [[ ! -s "$counts.linkreport" ]]; then
    env -i PATH="$PATH" "${enter[@]}" "$top/bench/run.sh" --inside 21 1 "$build" "$counts" \
        >/dev/null
fi

# The strace -c table as "name calls" lines, sorted by name, and its total.
syscalls() { awk 'NR > 2 && $1 !~ /^-/ && $1 != "total" { print $1, $2 }' "$1" | sort; }
total() { awk '$1 == "total" { print $2 }' "$1"; }
echo
echo "system calls at 21 links (strace -c -f)"
printf '  %-16s %10s %15s\n' syscall linkreport required-floor
join -a 1 -a 2 -e 0 -o 0,1.2,2.2 <(syscalls "$counts.linkreport") <(syscalls "$counts.required") |
    while read -r name ours floor; do printf '  %-16s %10s %15s\n' "$name" "$ours" "$floor"; done
callsOurs=$(total "$counts.linkreport")
callsFloor=$(total "$counts.required")
printf '  %-16s %10s %15s\n' total "$callsOurs" "$callsFloor"

echo
echo "$(uname -sr), $(nproc) CPUs; medians; ratio = wall time / linkreport's in the same round"
printf '%6s  %-15s %10s %8s %9s %13s\n' links command "wall ms" ratio "CPU ms" "peak RSS KiB"
while read -r links label wall ratio cpu rss rssMax; do
    printf '%6s  %-15s %10.3f %8.3f %9.3f %13s\n' "$links" "$label" "$wall" "$ratio" "$cpu" "$rssMax"
done <"$results"

echo
echo "targets:"
verdict=0
check() {
    local ok=$1 text=$2
    if [[ $ok -eq 1 ]]; then echo "  met     $text"; else echo "  MISSED  $text"; verdict=1; fi
}
field() {  # field SIZE LABEL COLUMN
    awk -v n="$1" -v l="$2" -v c="$3" '$1 == n && $2 == l { print $c }' "$results"
}
difference=$((callsOurs > callsFloor ? callsOurs - callsFloor : callsFloor - callsOurs))
check "$((difference <= 5))" \
    "system calls at 21 links within 5 of the required floor's: $callsOurs against $callsFloor"
for links in ${SIZES:-1 21 201 1001}; do
    floorRatio=$(field "$links" floor 4)
    overFloor=$(awk -v r="$floorRatio" 'BEGIN { printf "%.3f", 1 / r }')
    check "$(awk -v v="$overFloor" 'BEGIN { print (v <= 1.10) }')" \
        "linkreport <= 1.10 x floor at $links links: $overFloor"
    requiredRatio=$(field "$links" required-floor 4)
    overRequired=$(awk -v r="$requiredRatio" 'BEGIN { printf "%.3f", 1 / r }')
    check "$(awk -v v="$overRequired" 'BEGIN { print (v <= 1.05) }')" \
        "linkreport <= 1.05 x required floor at $links links: $overRequired"
    case $links in
    1 | 21)
        ipRatio=$(field "$links" ip-br-4-addr 4)
        check "$(awk -v v="$ipRatio" 'BEGIN { print (v > 1) }')" \
            "linkreport faster than ip -br -4 addr at $links links: ip takes $ipRatio x"
        ;;
    esac
done
rss1=$(field 1 linkreport 7)
rss201=$(field 201 linkreport 7)
rss1001=$(field 1001 linkreport 7)
if [[ -n "$rss1001" ]]; then
    check "$(awk -v v="$rss1001" 'BEGIN { print (v <= 4096) }')" \
        "peak RSS <= 4096 KiB at 1001 links: $rss1001 KiB"
fi
if [[ -n "$rss1" && -n "$rss201" && -n "$rss1001" ]]; then
    # Memory held per link should stay the same as the namespace grows: the
    # link list and one address dump at a time are both linear in links.
    # Growth with links x addresses would make the second slope about five
    # times the first. Pages make the first slope coarse, hence the margin.
    slopes=$(awk -v a="$rss1" -v b="$rss201" -v c="$rss1001" \
        'BEGIN { printf "%.2f %.2f", (b - a) / 200, (c - b) / 800 }')
    read -r early late <<<"$slopes"
    check "$(awk -v e="$early" -v l="$late" 'BEGIN { print (l <= 1.5 * e + 0.25) }')" \
        "peak RSS grows with the links: $early KiB/link up to 201 links, $late KiB/link up to 1001"
fi
exit "$verdict"

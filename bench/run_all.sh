#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures linkreport-all on a host namespace with 110 containers (each with
# lo and an eth0 holding a /24 and an IPv6 /64 beside its link-local one,
# paired with a host veth on a bridge, and a
# sleeping process in a Docker-shaped cgroup, /docker/ID in every hierarchy,
# with its config.v2.json under /var/lib/docker/containers), side by
# side in one run with the loop people write today,
#   for f in <namespace files>; do nsenter --net=$f linkreport; done
# and with `ip -all netns exec ip -br -4 addr` over the named namespaces,
# and against its floor (linkreport_floor given the namespace files: the same
# setns, one link dump with its counters and one address dump of both IP
# families per namespace, nothing decoded, each dump on a socket of its own). linkreport-all makes all the queries of
# a namespace on one socket, so it is also shown against the floor that
# does the same (linkreport_floor --one-socket), and its --json,
# --prometheus, --check, --brief and --dot against its text. linkreport-all is also started as a Python
# program starts it (subprocess.run, close_fds=True: descriptors 0 to 2
# alone, where a shell parent often passes a high one that has grown the
# descriptor table), and held to the same targets.
#
#   bench/run_all.sh [BUILD_DIR]    (default: build-bench/ in the tree)
#
# Environment: CONTAINERS (default 110), ROUNDS (default 21).
#
# Needs root. The namespaces are named lrb<pid>-*; the three commands see
# these and no other namespace of the machine. Addresses come from
# 198.18.0.0/15, the range set aside for benchmarks. The config files are
# seen only by the measured commands, bound over /var/lib/docker/containers
# in their private mount namespace; the cgroups are removed at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
containers=${CONTAINERS:-110}
rounds=${ROUNDS:-21}
[[ $(id -u) -eq 0 ]] || {
    echo "bench/run_all.sh needs root, for ip netns add" >&2
    exit 1
}

"$top/scripts/deps" >&2
# The configuration of scripts/release-check, so the binaries measured are
# the ones shipped.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLINKREPORT_STATIC=ON -DLINKREPORT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target linkreport linkreport-all linkreport_floor linkreport_measure \
    >/dev/null

tag=lrb$$
host=$tag-host
work=$(mktemp -d)
made=()
cleanup() {
    for name in $(ip netns list | awk -v t="$tag-" 'index($1, t) == 1 { print $1 }'); do
        ip netns del "$name" 2>/dev/null || true
    done
    # The sleepers went with their PID namespaces; their cgroups are empty.
    for ((i = ${#made[@]} - 1; i >= 0; i--)); do rmdir "${made[i]}" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

echo "building $containers containers" >&2
ip netns add "$host"
ip -n "$host" link add br0 type bridge
ip -n "$host" link set br0 up
ip -n "$host" addr add 198.18.255.1/24 dev br0
for ((i = 1; i <= containers; i++)); do
    c=$tag-c$i
    ip netns add "$c"
    ip -n "$host" link add "veth$i" type veth peer name eth0 netns "$c"
    ip -n "$host" link set "veth$i" master br0 up
    ip -n "$c" link set lo up
    ip -n "$c" link set eth0 up
    ip -n "$c" addr add "198.18.$((i - 1)).2/24" dev eth0
    ip -n "$c" addr add "2001:db8:$(printf %x "$i")::2/64" dev eth0 nodad
done

# Each container's cgroup in every hierarchy, and its config file, of the
# size Docker writes (some 3 KiB).
[[ -d /var/lib/docker/containers ]] || {
    for dir in /var/lib/docker /var/lib/docker/containers; do
        [[ -d $dir ]] || { mkdir "$dir" && made+=("$dir"); }
    done
}
for hierarchy in /sys/fs/cgroup/*/; do
    [[ -f "${hierarchy}cgroup.procs" ]] || continue
    [[ -d "${hierarchy}docker" ]] || { mkdir "${hierarchy}docker" && made+=("${hierarchy}docker"); }
    # A cpuset cgroup takes no process before it has CPUs and memory.
    if [[ -f "${hierarchy}docker/cpuset.cpus" && -z $(cat "${hierarchy}docker/cpuset.cpus") ]]; then
        cat "${hierarchy}cpuset.cpus" >"${hierarchy}docker/cpuset.cpus"
        cat "${hierarchy}cpuset.mems" >"${hierarchy}docker/cpuset.mems"
    fi
done
padding=$(head -c 2400 /dev/zero | tr '\0' x)
for ((i = 1; i <= containers; i++)); do
    id=$(printf '%s-c%d' "$tag" "$i" | sha256sum | cut -c1-64)
    echo "$i $id" >>"$work/containers"
    mkdir -p "$work/configs/$id"
    printf '{"ID":"%s","Name":"/web-%d","Created":"2026-01-01T00:00:00Z","Path":"/bin/sleep","Config":{"Hostname":"%s","Env":["PATH=/usr/bin"],"Labels":{"padding":"%s"}},"State":{"Running":true,"Pid":0}}' \
        "$id" "$i" "${id:0:12}" "$padding" >"$work/configs/$id/config.v2.json"
    for hierarchy in /sys/fs/cgroup/*/; do
        [[ -f "${hierarchy}cgroup.procs" ]] || continue
        dir=${hierarchy}docker/$id
        mkdir "$dir" && made+=("$dir")
        if [[ -f "$dir/cpuset.cpus" ]]; then
            cat "${hierarchy}docker/cpuset.cpus" >"$dir/cpuset.cpus"
            cat "${hierarchy}docker/cpuset.mems" >"$dir/cpuset.mems"
        fi
    done
done

# The measurements run where only this run's namespaces can be seen: in a
# PID namespace of their own (so /proc lists only this script's processes)
# and a private mount namespace where /run/netns holds only this run's
# namespace files and every other nsfs mount is gone. Other namespaces of
# the machine (other tests', say) would otherwise count for linkreport-all
# and ip -all, but not for the loop.
isolated() {
    unshare --mount --pid --fork --mount-proc /bin/sh -ec '
        tag=$1; work=$2; shift 2
        mount --make-rprivate /
        mount --bind "$work/configs" /var/lib/docker/containers
        keep=$(mktemp -d)
        for f in /run/netns/$tag-*; do
            touch "$keep/${f##*/}"
            mount --bind "$f" "$keep/${f##*/}"
        done
        awk -v keep="$keep/" '"'"'$9 == "nsfs" && index($5, keep) != 1 { print $5 }'"'"' \
            /proc/self/mountinfo | sort -r | while read -r m; do
            # Another run'"'"'s namespace may be unmounted meanwhile.
            umount -l "$(printf "%b" "$m")" 2>/dev/null || true
        done
        # As ip makes /run/netns: 0755, owned by root.
        mount -t tmpfs -o mode=0755 none /run/netns
        for f in "$keep"/*; do
            touch "/run/netns/${f##*/}"
            mount --bind "$f" "/run/netns/${f##*/}"
            umount -l "$f"
        done
        # A sleeping process in each container, in its cgroup.
        while read -r i id; do
            nsenter --net="/run/netns/$tag-c$i" sleep 100000 </dev/null >/dev/null 2>&1 &
            for procs in /sys/fs/cgroup/*/docker/$id/cgroup.procs; do
                echo $! >"$procs"
            done
            # The container is named only where its record holds its pid.
            sed -i "s/\"Pid\":[0-9]*/\"Pid\":$!/" "$work/configs/$id/config.v2.json"
        done <"$work/containers"
        exec "$@"' sh "$tag" "$work" "$@"
}

files=$(ip netns list | awk -v t="$tag-" 'index($1, t) == 1 { printf "/run/netns/%s ", $1 }')
loop="for f in $files; do nsenter --net=\$f $build/bin/linkreport; done"

# Every container's eth0 must come out named from the host side.
named=$(isolated ip netns exec "$host" "$build/bin/linkreport-all" |
    grep -c '^   Peer: eth0 in network namespace ' || true)
[[ "$named" -eq "$containers" ]] || {
    echo "linkreport-all named $named far ends, expected $containers" >&2
    exit 1
}
# Each record holds its sleeper's pid, so every container is confirmed.
owned=$(isolated ip netns exec "$host" "$build/bin/linkreport-all" |
    grep -c '^  Docker container web-[0-9]* ([0-9a-f]\{12\})$' || true)
[[ "$owned" -eq "$containers" ]] || {
    echo "linkreport-all named $owned containers, expected $containers" >&2
    exit 1
}

# Every container's IPv6 network is there, after its IPv4 one.
inet6=$(isolated ip netns exec "$host" "$build/bin/linkreport-all" |
    grep -c '^   2001:db8:[0-9a-f]*::2/64$' || true)
[[ "$inet6" -eq "$containers" ]] || {
    echo "linkreport-all showed $inet6 IPv6 networks, expected $containers" >&2
    exit 1
}

# And the JSON document names them too. In its own PID namespace the run
# is partial (status 1), which the pipe must not take for a failure.
named=$(isolated ip netns exec "$host" "$build/bin/linkreport-all" --json |
    jq '[.namespaces[].links[] | select(.name | startswith("veth")) | .peer.name] | map(select(. == "eth0")) | length' ||
    true)
[[ "$named" -eq "$containers" ]] || {
    echo "linkreport-all --json named $named far ends, expected $containers" >&2
    exit 1
}

# And the metrics name each container as its host veth's peer owner.
named=$(isolated ip netns exec "$host" "$build/bin/linkreport-all" --prometheus |
    grep -c '^linkreport_link_info{.*,device="veth[0-9]*",.*,peer_link="eth0",peer_owner_kind="docker",peer_owner="web-[0-9]*"} 1$' || true)
[[ "$named" -eq "$containers" ]] || {
    echo "linkreport-all --prometheus named $named peer owners, expected $containers" >&2
    exit 1
}

# In its own PID namespace linkreport-all cannot see every process of the
# host and says so with status 1: the measurer takes that as a whole run.
echo "measuring, $rounds rounds" >&2
results=$(isolated ip netns exec "$host" env -i PATH="$PATH" "$build/bin/linkreport_measure" \
    "$rounds" \
    --partial linkreport-all "$build/bin/linkreport-all" \
    --partial json "$build/bin/linkreport-all" --json \
    --partial prometheus "$build/bin/linkreport-all" --prometheus \
    --partial check "$build/bin/linkreport-all" --check \
    --partial brief "$build/bin/linkreport-all" --brief \
    --partial dot "$build/bin/linkreport-all" --dot \
    -- floor "$build/bin/linkreport_floor" $files \
    -- floor-1-socket "$build/bin/linkreport_floor" --one-socket $files \
    -- nsenter-loop /bin/sh -c "$loop" \
    -- ip-all-netns "$(command -v ip)" -all netns exec "$(command -v ip)" -br -4 addr)

pythonWall=$(isolated ip netns exec "$host" env -i PATH="$PATH" python3 \
    "$top/bench/python_parent.py" "$rounds" "$build/bin/linkreport-all")

namespaces=$(isolated ip netns exec "$host" "$build/bin/linkreport-all" |
    grep -c '^Network namespace ' || true)
echo
echo "$(uname -sr), $(nproc) CPUs; $containers containers; linkreport-all saw $namespaces namespaces"
echo "medians; ratio = wall time / linkreport-all's in the same round"
printf '%-14s %10s %9s %9s %13s\n' command "wall ms" ratio "CPU ms" "peak RSS KiB"
while read -r label wall ratio cpu rss rssMax; do
    printf '%-14s %10.3f %9.3f %9.3f %13s\n' "$label" "$wall" "$ratio" "$cpu" "$rssMax"
done <<<"$results"
printf '%-14s %10.3f   (its own rounds, timed by the Python parent)\n' python-parent "$pythonWall"

loopRatio=$(awk '$1 == "nsenter-loop" { print $3 }' <<<"$results")
floorRatio=$(awk '$1 == "floor" { printf "%.3f", 1 / $3 }' <<<"$results")
oneSocketRatio=$(awk '$1 == "floor-1-socket" { printf "%.3f", 1 / $3 }' <<<"$results")
echo
missed=0
if awk -v r="$floorRatio" 'BEGIN { exit !(r <= 1.20) }'; then
    echo "met     linkreport-all <= 1.20 x its floor: $floorRatio x"
else
    echo "MISSED  linkreport-all <= 1.20 x its floor: $floorRatio x"
    missed=1
fi
echo "        linkreport-all against the floor with one socket a namespace: $oneSocketRatio x"
jsonRatio=$(awk '$1 == "json" { print $3 }' <<<"$results")
jsonRss=$(awk '$1 == "json" { print $6 }' <<<"$results")
if awk -v r="$jsonRatio" -v m="$jsonRss" 'BEGIN { exit !(r <= 1.10 && m < 4096) }'; then
    echo "met     linkreport-all --json <= 1.10 x the text, peak RSS < 4 MiB: $jsonRatio x, $jsonRss KiB"
else
    echo "MISSED  linkreport-all --json <= 1.10 x the text, peak RSS < 4 MiB: $jsonRatio x, $jsonRss KiB"
    missed=1
fi
prometheusRatio=$(awk '$1 == "prometheus" { print $3 }' <<<"$results")
if awk -v r="$prometheusRatio" 'BEGIN { exit !(r <= 1.10) }'; then
    echo "met     linkreport-all --prometheus <= 1.10 x the text: $prometheusRatio x"
else
    echo "MISSED  linkreport-all --prometheus <= 1.10 x the text: $prometheusRatio x"
    missed=1
fi
for mode in check brief dot; do
    modeRatio=$(awk -v m="$mode" '$1 == m { print $3 }' <<<"$results")
    if awk -v r="$modeRatio" 'BEGIN { exit !(r <= 1.10) }'; then
        echo "met     linkreport-all --$mode <= 1.10 x the text: $modeRatio x"
    else
        echo "MISSED  linkreport-all --$mode <= 1.10 x the text: $modeRatio x"
        missed=1
    fi
done
if awk -v r="$loopRatio" 'BEGIN { exit !(r >= 10) }'; then
    echo "met     linkreport-all >= 10 x faster than the nsenter loop: $loopRatio x"
else
    echo "MISSED  linkreport-all >= 10 x faster than the nsenter loop: $loopRatio x"
    missed=1
fi
# The Python parent's medians against the floor's and the loop's.
pythonFloor=$(awk -v p="$pythonWall" '$1 == "floor" { printf "%.3f", p / $2 }' <<<"$results")
pythonLoop=$(awk -v p="$pythonWall" '$1 == "nsenter-loop" { printf "%.3f", $2 / p }' <<<"$results")
if awk -v f="$pythonFloor" -v l="$pythonLoop" 'BEGIN { exit !(f <= 1.20 && l >= 10) }'; then
    echo "met     from a Python parent: <= 1.20 x the floor, >= 10 x faster than the loop: $pythonFloor x, $pythonLoop x"
else
    echo "MISSED  from a Python parent: <= 1.20 x the floor, >= 10 x faster than the loop: $pythonFloor x, $pythonLoop x"
    missed=1
fi
exit "$missed"

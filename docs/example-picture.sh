#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws docs/linkreport-all-example.svg: linkreport-all --dot over a small
# host made here, a bridge with a Docker-shaped container, a Kubernetes
# pod and an LXC container on it, and a macvlan. The owners are faked as
# the runtimes leave them (cgroups with a process in each, the runtimes'
# files on tmpfs mounts), all in mount, network and PID namespaces of the
# script's own, so nothing of the host is changed or drawn.
#   docs/example-picture.sh BIN_DIR [OUTPUT.svg or OUTPUT.png]
# Needs root, ip, unshare and Graphviz's dot.
set -euo pipefail
bin=$(cd "${1:?usage: example-picture.sh BIN_DIR [OUTPUT.svg]}" && pwd)
output=$(realpath -m "${2:-$(dirname "$0")/linkreport-all-example.svg}")
file_roots=(/var/log/pods /var/lib/docker/containers)

if [[ "${3:-}" == --inside ]]; then
    work=$4
    for root in "${file_roots[@]}"; do mount -t tmpfs -o mode=0755 lrpicture "$root"; done
    mount -t tmpfs -o mode=0755 lrpicture /run
    # Cgroup $1 in every hierarchy, with process $2 moved into it.
    cgroup_of() {
        local hierarchy dir parent component
        for hierarchy in /sys/fs/cgroup/*/ /sys/fs/cgroup/; do
            [[ -f "${hierarchy}cgroup.procs" ]] || continue
            dir=${hierarchy%/}
            for component in ${1//\// }; do
                parent=$dir
                dir=$dir/$component
                [[ -d $dir ]] && continue
                echo "$dir" >>"$work/cgroups"
                mkdir "$dir"
                # A cpuset cgroup takes no process before it has CPUs and memory.
                if [[ -f "$dir/cpuset.cpus" ]]; then
                    cat "$parent/cpuset.cpus" >"$dir/cpuset.cpus"
                    cat "$parent/cpuset.mems" >"$dir/cpuset.mems"
                fi
            done
            echo "$2" >"$dir/cgroup.procs"
        done
    }
    sleeper() {
        unshare --net /bin/sleep 600 </dev/null >/dev/null 2>&1 &
        echo $! >>"$work/pids"
        echo $!
    }
    ip link set lo up
    ip link add docker0 type bridge
    ip address add 172.17.0.1/16 dev docker0
    ip link set docker0 up
    ip link add eth0 type veth peer name uplink
    ip link set uplink up
    ip link set eth0 up
    # n: the container's pid; then its interface's name, address and the host end's.
    attach() {
        ip link add "$3" type veth peer name eth0 netns "$1"
        ip link set "$3" master docker0 up
        nsenter -t "$1" -n ip link set lo up
        nsenter -t "$1" -n ip link set eth0 up
        nsenter -t "$1" -n ip address add "$2" dev eth0
    }
    local_id=1b15d7c7d66d0d2e5a6f7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f7a8b9c0
    web=$(sleeper)
    cgroup_of "docker/$local_id" "$web"
    mkdir "/var/lib/docker/containers/$local_id"
    printf '{"ID":"%s","Name":"/web","State":{"Pid":%s}}' "$local_id" "$web" \
        >"/var/lib/docker/containers/$local_id/config.v2.json"
    attach "$web" 172.17.0.2/16 veth1a2b
    pod_uid=0c4f9e2a-5b6d-4e7f-8a9b-0c1d2e3f4a5b
    pod_id=a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9
    pod=$(sleeper)
    cgroup_of "kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod${pod_uid//-/_}.slice/cri-containerd-$pod_id.scope" "$pod"
    mkdir "/var/log/pods/default_nginx-0_$pod_uid"
    attach "$pod" 172.17.0.3/16 veth5c6d
    build=$(sleeper)
    cgroup_of lxc.payload.build "$build"
    attach "$build" 172.17.0.4/16 vethlxc0
    # A port that is down stands out.
    nsenter -t "$build" -n ip link set eth0 down
    ip link add macvlan0 link eth0 type macvlan mode bridge
    ip link set macvlan0 up
    "$bin/linkreport-all" --dot --host-root / >"$work/host.dot" || true
    dot -T"${output##*.}" "$work/host.dot" >"$work/host.svg"
    exit 0
fi

[[ $(id -u) -eq 0 ]] || { echo "example-picture.sh runs as root" >&2; exit 1; }
command -v dot >/dev/null || { echo "example-picture.sh needs Graphviz's dot" >&2; exit 1; }
work=$(mktemp -d)
made_roots=()
cleanup() {
    set +e
    local dir
    # The sleepers went with their PID namespace; their cgroups empty soon after.
    [[ -f "$work/cgroups" ]] && tac "$work/cgroups" | while read -r dir; do
        for _ in $(seq 40); do rmdir "$dir" 2>/dev/null && break; sleep 0.05; done
    done
    for ((i = ${#made_roots[@]} - 1; i >= 0; i--)); do rmdir "${made_roots[i]}"; done
    rm -rf "$work"
}
trap cleanup EXIT
for root in "${file_roots[@]}"; do
    missing=()
    dir=$root
    while [[ ! -d $dir ]]; do
        missing=("$dir" "${missing[@]}")
        dir=${dir%/*}
    done
    for dir in "${missing[@]}"; do mkdir "$dir" && made_roots+=("$dir"); done
done
# The PID namespace's end takes its sleepers with it.
unshare --mount --propagation private --net --pid --fork --mount-proc \
    "$0" "$bin" "$output" --inside "$work"
cp "$work/host.svg" "$output"
echo "wrote $output"

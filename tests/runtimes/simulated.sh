#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# linkreport-all on a simulated Kubernetes node, and on runtime files that
# a hostile container or user left. No cluster can run here, so the test
# makes what the kubelet and the runtimes leave on a node: cgroups of each
# shape (systemd and cgroupfs drivers, Guaranteed and other QOS classes)
# with a process moved into each, the kubelet's /var/log/pods directories
# (two claiming one pod, a regular file), CNI cache files and bundle
# config.json files ("/" in a pod's names); and Docker-shaped cgroups whose
# config.v2.json is hostile: control characters in the name, a name given
# twice, 100 MB, truncated, not JSON, a FIFO, a symbolic link to /dev/zero,
# unreadable, and 100 files of 16 MiB past the read budget.
#
# The files are made under the real paths, on tmpfs mounts in a private
# mount namespace, so they are gone with it however the test ends. The
# cgroups are real; the directories the test makes, and its processes, are
# listed as they are made and removed by the trap.
#   simulated.sh BIN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# The real paths the runtimes' files are read from.
file_roots=(/var/log/pods /var/lib/cni /run/containerd /run/containers/storage
    /var/lib/docker/containers)

# Makes cgroup $1 (a path below each hierarchy's root) in every hierarchy
# and moves process $2 into it; every directory made is listed in
# $work/cgroups first.
move_into_cgroup() {
    local path=$1 pid=$2 hierarchy dir parent component
    for hierarchy in /sys/fs/cgroup/*/; do
        [[ -f "${hierarchy}cgroup.procs" ]] || continue
        dir=${hierarchy%/}
        for component in ${path//\// }; do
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
        echo "$pid" >"$dir/cgroup.procs"
    done
}

# A sleeping process in a network namespace of its own, listed in
# $work/pids, once it is there.
sleeper() {
    unshare --net /bin/sleep 600 </dev/null >/dev/null 2>&1 &
    echo $! >>"$work/pids"
    await_netns $!
    echo $!
}

inside() {
    work=$1 bin=$2
    report_file=$work/report
    local root
    for root in "${file_roots[@]}"; do
        mount -t tmpfs -o mode=0755 "lrs-$tag" "$root"
    done
    local n=$$
    hex() { printf '%08d%s' "$n" "$1"; }
    uid_of() { printf '%s-%04d-4%03d-8e9f-%012d' "$1" "$((n % 10000))" "$((n % 1000))" "$n"; }

    # containerd, systemd driver, Burstable; named by the kubelet's logs.
    local id_a uid_a pid_a
    id_a=$(hex a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c)
    uid_a=$(uid_of 1c2d3e4f)
    pid_a=$(sleeper)
    move_into_cgroup "kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod${uid_a//-/_}.slice/cri-containerd-$id_a.scope" "$pid_a"
    mkdir "/var/log/pods/default_web-0_$uid_a"

    # CRI-O, systemd driver, Guaranteed; named by its config's annotations.
    local id_b uid_b pid_b
    id_b=$(hex b1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c)
    uid_b=$(uid_of 2c2d3e4f)
    pid_b=$(sleeper)
    move_into_cgroup "kubepods.slice/kubepods-pod${uid_b//-/_}.slice/crio-$id_b.scope" "$pid_b"
    mkdir -p "/run/containers/storage/overlay-containers/$id_b/userdata"
    printf '{"ociVersion":"1.0.2","annotations":{"io.kubernetes.pod.namespace":"shop","io.kubernetes.pod.name":"cart","io.kubernetes.pod.uid":"%s"}}' \
        "$uid_b" >"/run/containers/storage/overlay-containers/$id_b/userdata/config.json"

    # containerd, cgroupfs driver, BestEffort; named by the sandbox's
    # bundle, whose name would drive a terminal and forge a line.
    local id_c uid_c pid_c bundle
    id_c=$(hex c1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c)
    uid_c=$(uid_of 3c2d3e4f)
    pid_c=$(sleeper)
    move_into_cgroup "kubepods/besteffort/pod$uid_c/$id_c" "$pid_c"
    bundle=/run/containerd/io.containerd.runtime.v2.task/k8s.io/$id_c
    mkdir -p "$bundle"
    printf '{"annotations":{"io.kubernetes.cri.sandbox-namespace":"kube-system","io.kubernetes.cri.sandbox-name":"we\\u001b[2J\\u202e(b),c\\nd","io.kubernetes.cri.sandbox-uid":"%s"}}' \
        "$uid_c" >"$bundle/config.json"

    # containerd, cgroupfs driver, Guaranteed; named by the CNI cache.
    local id_d uid_d pid_d
    id_d=$(hex d1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c)
    uid_d=$(uid_of 4c2d3e4f)
    pid_d=$(sleeper)
    move_into_cgroup "kubepods/pod$uid_d/$id_d" "$pid_d"
    mkdir -p /var/lib/cni/results
    printf '{"kind":"cniCacheV1","containerId":"%s","ifName":"eth0","networkName":"cbr0","netns":"/var/run/netns/cni-1","cniArgs":[["K8S_POD_NAMESPACE","batch"],["K8S_POD_NAME","job-1"],["K8S_POD_UID","%s"]]}' \
        "$id_d" "$uid_d" >"/var/lib/cni/results/cbr0-$id_d-eth0"

    # containerd, cgroupfs driver, Burstable, with no file naming its pod.
    local id_e uid_e pid_e
    id_e=$(hex e1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c)
    uid_e=$(uid_of 5c2d3e4f)
    pid_e=$(sleeper)
    move_into_cgroup "kubepods/burstable/pod$uid_e/$id_e" "$pid_e"

    # Two log directories claim one pod: neither names it, the bundle does.
    local id_f uid_f pid_f
    id_f=$(hex 21b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c)
    uid_f=$(uid_of 6c2d3e4f)
    pid_f=$(sleeper)
    move_into_cgroup "kubepods/pod$uid_f/$id_f" "$pid_f"
    mkdir "/var/log/pods/default_nginx_$uid_f" "/var/log/pods/evil_impostor_$uid_f"
    mkdir -p "/run/containerd/io.containerd.runtime.v2.task/k8s.io/$id_f"
    printf '{"annotations":{"io.kubernetes.cri.sandbox-namespace":"default","io.kubernetes.cri.sandbox-name":"nginx","io.kubernetes.cri.sandbox-uid":"%s"}}' \
        "$uid_f" >"/run/containerd/io.containerd.runtime.v2.task/k8s.io/$id_f/config.json"

    # A regular file is no log directory.
    local id_g uid_g pid_g
    id_g=$(hex 31b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c)
    uid_g=$(uid_of 7c2d3e4f)
    pid_g=$(sleeper)
    move_into_cgroup "kubepods/pod$uid_g/$id_g" "$pid_g"
    touch "/var/log/pods/default_file_$uid_g"

    # "/" inside a pod's namespace and name, which Kubernetes never makes.
    local id_h uid_h pid_h
    id_h=$(hex 41b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c)
    uid_h=$(uid_of 8c2d3e4f)
    pid_h=$(sleeper)
    move_into_cgroup "kubepods/pod$uid_h/$id_h" "$pid_h"
    mkdir -p "/run/containerd/io.containerd.runtime.v2.task/k8s.io/$id_h"
    printf '{"annotations":{"io.kubernetes.cri.sandbox-namespace":"a\\u001b/b","io.kubernetes.cri.sandbox-name":"b\\nc/d","io.kubernetes.cri.sandbox-uid":"%s"}}' \
        "$uid_h" >"/run/containerd/io.containerd.runtime.v2.task/k8s.io/$id_h/config.json"

    # Docker containers whose config.v2.json is hostile.
    local kinds=(hostile twice big truncated notjson fifo devzero locked) kind i=0
    declare -A docker_pid docker_id
    for kind in "${kinds[@]}"; do
        i=$((i + 1))
        docker_id[$kind]=$(hex "f${i}b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c")
        docker_pid[$kind]=$(sleeper)
        move_into_cgroup "docker/${docker_id[$kind]}" "${docker_pid[$kind]}"
        mkdir "/var/lib/docker/containers/${docker_id[$kind]}"
    done
    local config
    config() { echo "/var/lib/docker/containers/${docker_id[$1]}/config.v2.json"; }
    printf '{"ID":"%s","Name":"/we\\u001b[31m\\u202e(b),c\\nd","State":{"Pid":%s}}' \
        "${docker_id[hostile]}" "${docker_pid[hostile]}" >"$(config hostile)"
    # Docker's decoder takes the last of a key given twice.
    printf '{"ID":"%s","Name":"/first","State":{"Pid":%s},"Name":"/last"}' \
        "${docker_id[twice]}" "${docker_pid[twice]}" >"$(config twice)"
    printf '{"ID":"%s","Name":"/locked","State":{"Pid":%s}}' \
        "${docker_id[locked]}" "${docker_pid[locked]}" >"$(config locked)"
    chmod 0 "/var/lib/docker/containers/${docker_id[locked]}"
    printf '{"ID":"%s","Name":"/big","Padding":"' "${docker_id[big]}" >"$(config big)"
    head -c 100M /dev/zero | tr '\0' x >>"$(config big)"
    printf '"}' >>"$(config big)"
    printf '{"ID":"%s","Name":"/trunc' "${docker_id[truncated]}" >"$(config truncated)"
    printf 'Name: /notjson\n' >"$(config notjson)"
    mkfifo "$(config fifo)"
    ln -s /dev/zero "$(config devzero)"

    # The owners each namespace shows, as the files allow.
    expect_named() {
        expect_owners "$(netns_of "$pid_a")" "  Kubernetes pod default/web-0 (uid $uid_a)" \
            "  containerd container ${id_a:0:12}"
        expect_owners "$(netns_of "$pid_b")" "  Kubernetes pod shop/cart (uid $uid_b)" \
            "  CRI-O container ${id_b:0:12}"
        expect_owners "$(netns_of "$pid_c")" \
            "  Kubernetes pod kube-system/we\\x1b[2J\\xe2\\x80\\xae\\x28b\\x29\\x2cc\\x0ad (uid $uid_c)" \
            "  containerd container ${id_c:0:12}"
        expect_owners "$(netns_of "$pid_d")" "  Kubernetes pod batch/job-1 (uid $uid_d)" \
            "  containerd container ${id_d:0:12}"
        expect_owners "$(netns_of "$pid_e")" "  Kubernetes pod $uid_e" "  containerd container ${id_e:0:12}"
        expect_owners "$(netns_of "${docker_pid[hostile]}")" \
            "  Docker container we\\x1b[31m\\xe2\\x80\\xae\\x28b\\x29\\x2cc\\x0ad (${docker_id[hostile]:0:12})"
        expect_owners "$(netns_of "$pid_f")" "  Kubernetes pod default/nginx (uid $uid_f)" \
            "  containerd container ${id_f:0:12}"
        expect_owners "$(netns_of "$pid_g")" "  Kubernetes pod $uid_g" "  containerd container ${id_g:0:12}"
        expect_owners "$(netns_of "$pid_h")" "  Kubernetes pod a\\x1b\\x2fb/b\\x0ac\\x2fd (uid $uid_h)" \
            "  containerd container ${id_h:0:12}"
        expect_owners "$(netns_of "${docker_pid[twice]}")" "  Docker container last (${docker_id[twice]:0:12})"
        expect_owners "$(netns_of "${docker_pid[locked]}")" "  Docker container locked (${docker_id[locked]:0:12})"
        for kind in big truncated notjson fifo devzero; do
            expect_owners "$(netns_of "${docker_pid[$kind]}")" "  Docker container ${docker_id[$kind]:0:12}"
        done
        expect_lines "Not shown: the names of 1 owner whose runtime files could not be read (invalid argument)"
    }

    local status=0
    timeout 60 "$bin/linkreport-all" >"$report_file" || status=$?
    [[ $status -ne 124 ]] || fail "linkreport-all hung"
    [[ $status -eq 1 ]] || fail "status $status, not 1 for names not shown"
    [[ -n "${KEEP_REPORT:-}" ]] && cp "$report_file" "$KEEP_REPORT"
    expect_named
    echo "every pod and container named from the host"

    # As the DaemonSet runs it: in a cgroup namespace rooted at its own pod
    # container's cgroup, where the kernel writes every other cgroup as
    # /../../…, with the host's root at $host_root and a cgroup2 mount of
    # that namespace over the host's /sys/fs/cgroup, as a pod has.
    local host_root=$work/host id_lr uid_lr
    id_lr=$(hex 51b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c)
    uid_lr=$(uid_of 9c2d3e4f)
    mkdir "$host_root"
    mount --rbind / "$host_root"
    status=0
    (
        move_into_cgroup "kubepods/besteffort/pod$uid_lr/$id_lr" "$BASHPID"
        exec timeout 60 unshare --cgroup --mount /bin/bash -c \
            'mount -t cgroup2 cgroup2 /sys/fs/cgroup && exec "$@"' - \
            "$bin/linkreport-all" --host-root "$host_root"
    ) >"$report_file" || status=$?
    [[ $status -ne 124 ]] || fail "linkreport-all hung in a pod's cgroup namespace"
    [[ $status -eq 1 ]] || fail "status $status in a pod's cgroup namespace, not 1"
    expect_named
    if grep -q 'cgroups could not be verified' "$report_file"; then
        fail "owners unverified in a pod's cgroup namespace: $(grep 'could not be verified' "$report_file")"
    fi
    echo "every pod and container named from a pod's cgroup namespace"

    # /var/lib/docker moved to another disk and linked, under --host-root:
    # root's link is followed from DIR, a user's is not.
    local linked_root=$work/linked
    mkdir -p "$linked_root/var/lib" "$linked_root/disk/docker/containers"
    chmod 0755 "$linked_root" "$linked_root/var" "$linked_root/var/lib" "$linked_root/disk" \
        "$linked_root/disk/docker"
    mount --bind /var/lib/docker/containers "$linked_root/disk/docker/containers"
    ln -s /disk/docker "$linked_root/var/lib/docker"
    local owner_line
    for owner_line in "  Docker container last (${docker_id[twice]:0:12})" \
        "  Docker container ${docker_id[twice]:0:12} (user 4242)"; do
        timeout 60 "$bin/linkreport-all" --host-root "$linked_root" >"$report_file" ||
            [[ $? -ne 124 ]] || fail "linkreport-all hung"
        expect_owners "$(netns_of "${docker_pid[twice]}")" "$owner_line"
        chown -h 4242:4242 "$linked_root/var/lib/docker"
    done
    echo "a Docker container named through root's link to its directory, not a user's"

    # Without the capability to override file modes, the locked store is
    # unreadable, and counted.
    timeout 60 setpriv --bounding-set -dac_override,-dac_read_search "$bin/linkreport-all" \
        >"$report_file" || [[ $? -ne 124 ]] || fail "linkreport-all hung"
    expect_owners "$(netns_of "${docker_pid[locked]}")" "  Docker container ${docker_id[locked]:0:12}"
    expect_lines "Not shown: the names of 1 owner whose runtime files could not be read (permission denied)"

    # 100 containers in one namespace, each with a config.v2.json of 16 MiB
    # of nesting: hard links of one file.
    local holder budget_ids=() id pid hostile_file=/var/lib/docker/containers/hostile
    holder=$(sleeper)
    head -c 16M /dev/zero | tr '\0' '[' >"$hostile_file"
    for i in $(seq 100); do
        id=$(hex "$(printf 'b%03d' "$i")c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c")
        budget_ids+=("$id")
        nsenter --net="/proc/$holder/ns/net" /bin/sleep 600 </dev/null >/dev/null 2>&1 &
        pid=$!
        echo "$pid" >>"$work/pids"
        await_netns "$pid" "$holder"
        move_into_cgroup "docker/$id" "$pid"
        mkdir "/var/lib/docker/containers/$id"
        ln "$hostile_file" "/var/lib/docker/containers/$id/config.v2.json"
    done

    local started
    started=$(date +%s%N)
    timeout 60 "$bin/linkreport-all" >"$report_file" || [[ $? -ne 124 ]] || fail "linkreport-all hung"
    echo "linkreport-all took $((($(date +%s%N) - started) / 1000000)) ms over the hostile files"
    local budget_lines=()
    for id in $(printf '%s\n' "${budget_ids[@]}" | sort); do
        budget_lines+=("  Docker container ${id:0:12}")
    done
    expect_owners "$(netns_of "$holder")" "${budget_lines[@]}"
    # At most four of them fit in the budget, and none once smaller files
    # have taken some of it; what comes after them is past it too.
    grep -qE '^Not shown: the names of (9[6-9]|1[0-9][0-9]) owners, past the 64 MiB read budget for runtime files$' \
        "$report_file" || fail "no line for the owners past the read budget"
    "$bin/linkreport-all" --json >"$work/json" || true
    grep -qE '"what":"owner-budget","count":(9[6-9]|1[0-9][0-9]),' "$work/json" ||
        fail "no owner-budget reason in the JSON"
    echo "every pod and container named as its files allow"
}

[[ $(id -u) -eq 0 ]] || skip "the cgroups and mounts need root"
tag=lrs$$
if [[ ${1:-} == --inside ]]; then
    tag=$4
    inside "$2" "$3"
    exit
fi
bin=$(cd "$1" && pwd)
# Another tree's run of this test makes kubepods cgroups too: it is waited
# for before those of a real node are looked for.
exec 9>/run/lock/linkreport-runtimes.lock
flock 9
for hierarchy in /sys/fs/cgroup/*/; do
    [[ -e "${hierarchy}kubepods" || -e "${hierarchy}kubepods.slice" ]] &&
        skip "this machine is a Kubernetes node: its kubepods cgroups are not the test's"
done

work=$(mktemp -d)
made_roots=()
cleanup() {
    set +e
    [[ -f "$work/pids" ]] && xargs -r kill <"$work/pids" 2>/dev/null
    local pid dir
    [[ -f "$work/pids" ]] && while read -r pid; do
        for _ in $(seq 100); do [[ -d /proc/$pid ]] || break; sleep 0.05; done
    done <"$work/pids"
    [[ -f "$work/cgroups" ]] && tac "$work/cgroups" | while read -r dir; do
        for _ in $(seq 40); do rmdir "$dir" 2>/dev/null && break; sleep 0.05; done
        [[ -d $dir ]] && echo "could not remove $dir" >&2
    done
    for ((i = ${#made_roots[@]} - 1; i >= 0; i--)); do rmdir "${made_roots[i]}"; done
    rm -rf "$work"
}
trap cleanup EXIT
# Mount points that the machine lacks are made here, and removed at the end.
for root in "${file_roots[@]}"; do
    missing=()
    dir=$root
    while [[ ! -d $dir ]]; do
        missing=("$dir" "${missing[@]}")
        dir=${dir%/*}
    done
    for dir in "${missing[@]}"; do
        mkdir "$dir" && made_roots+=("$dir")
    done
done
set +e
unshare --mount --propagation private "$0" --inside "$work" "$bin" "$tag"
status=$?
set -e
exit $status

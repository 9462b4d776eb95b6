# SPDX-License-Identifier: MIT
# What the runtime tests share: skipping, a busybox root file system, a
# user's forged cgroups, a dockerd of their own, and the pieces of a
# linkreport-all report they compare.

# ctest's SKIP_RETURN_CODE.
skip() {
    echo "SKIPPED: $*"
    exit 77
}

# Says what differs, never the whole report: on a real host it runs to
# thousands of lines.
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The tests that start container runtimes or servers run only when asked
# to (scripts/test --runtimes, as CI does).
need_runtimes() {
    [[ -n "${LINKREPORT_TEST_RUNTIMES:-}" ]] ||
        skip "it starts $1; the runtime tests are opt-in (scripts/test --runtimes)"
}

# A root file system of busybox-static and its applets, in directory $1.
busybox_root() {
    local root=$1
    mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/etc" "$root/tmp"
    cp /bin/busybox "$root/bin/busybox"
    local applet
    for applet in sh sleep cat ls ps ip hostname mkdir echo; do
        ln -sf busybox "$root/bin/$applet"
    done
}

# The network namespace inode of process $1.
netns_of() {
    stat -L -c %i "/proc/$1/ns/net"
}

# Waits until process $1 is in a network namespace other than this
# shell's (unshare --net has run), or in that of process $2; fails if it
# ends first.
await_netns() {
    local pid=$1 want=${2:-}
    until [[ -e /proc/$pid/ns/net ]] &&
        if [[ -n $want ]]; then [[ $(netns_of "$pid") == "$(netns_of "$want")" ]]; else
            [[ $(netns_of "$pid") != "$(netns_of $$)" ]]; fi; do
        kill -0 "$pid" 2>/dev/null || fail "process $pid ended before it changed network namespace"
        sleep 0.01
    done
}

# The section of namespace inode $1 in report file $2: its header and
# everything up to the next header.
section_of() {
    awk -v inode="$1" '
        /^Network namespace / { inside = ($3 == inode "," || $3 == inode ":") }
        inside' "$2"
}

# The owner lines of namespace inode $1 in report file $2, in order.
owners_of() {
    section_of "$1" "$2" | awk 'NR > 1 && /^  [^ ]/ { print; next } NR > 1 { exit }'
}

# Fails unless the owner lines of namespace $1 are exactly the rest of the
# arguments, in order.
expect_owners() {
    local inode=$1
    shift
    local expected got
    expected=$(printf '%s\n' "$@")
    got=$(owners_of "$inode" "$report_file")
    [[ "$got" == "$expected" ]] ||
        fail "owners of namespace $inode: expected
$expected
got
$got"
}

# Fails unless the report holds the consecutive lines given.
expect_lines() {
    local wanted
    wanted=$(printf '%s\n' "$@")
    grep -qzF -- "$wanted" "$report_file" || fail "no lines
$wanted"
}

# The cgroup $1 of each hierarchy that does not exist yet, which a runtime
# about to start would make and leave behind: added to absent_cgroups.
absent_cgroups=()
note_absent_cgroups() {
    local hierarchy
    for hierarchy in /sys/fs/cgroup/*/; do
        [[ -f "${hierarchy}cgroup.procs" && ! -e "$hierarchy$1" ]] && absent_cgroups+=("$hierarchy$1")
    done
    return 0
}

# Removes those once the runtime is gone, with the empty cgroups the
# runtime left beneath them; one still in use stays.
remove_absent_cgroups() {
    local dir
    for dir in "${absent_cgroups[@]}"; do
        [[ -d $dir ]] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    return 0
}

# Stops process $1 and waits until it is gone.
stop_process() {
    kill "$1" 2>/dev/null
    for _ in $(seq 100); do [[ -d /proc/$1 ]] || return 0; sleep 0.05; done
}

# The v2 hierarchy: the whole tree, or beside the v1 ones.
unified_cgroup() {
    if [[ -f /sys/fs/cgroup/cgroup.subtree_control ]]; then
        echo /sys/fs/cgroup
    else
        echo /sys/fs/cgroup/unified
    fi
}

# A user's cgroup named like a container's: user 65534 makes cgroup $2 in
# directory $1 of the v2 hierarchy, given to that user here as systemd
# delegates user@UID.service, and moves a process of its own there, in a
# network namespace of its own; its PID in forged_pid. remove_forged takes
# all of them away.
forged_pids=()
forged_cgroups=()
forged_pid=
forge_cgroup() {
    local parent=$1 name=$2 dir component components
    dir=$(unified_cgroup)
    IFS=/ read -ra components <<<"$parent"
    for component in "${components[@]}"; do
        dir=$dir/$component
        [[ -d $dir ]] && continue
        mkdir "$dir"
        forged_cgroups+=("$dir")
    done
    chown 65534:65534 "$dir" "$dir/cgroup.procs" "$dir/cgroup.threads" "$dir/cgroup.subtree_control"
    forged_cgroups+=("$dir/$name")
    # shellcheck disable=SC2016
    local move='echo $$ >"$1/cgroup.procs" && shift && exec "$@"'
    # shellcheck disable=SC2016
    local make='mkdir "$1/$2" && echo $$ >"$1/$2/cgroup.procs" && exec sleep 3600'
    unshare --net sh -c "$move" - "$dir" \
        setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "$make" - "$dir" "$name" \
        </dev/null >/dev/null 2>&1 &
    forged_pid=$!
    forged_pids+=("$forged_pid")
    for _ in $(seq 50); do
        grep -qxF "0::/$parent/$name" "/proc/$forged_pid/cgroup" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "user 65534 did not move into $dir/$name"
}

# Stops the forging processes and removes the cgroups made for them.
remove_forged() {
    local pid i
    for pid in "${forged_pids[@]}"; do
        stop_process "$pid"
    done
    for ((i = ${#forged_cgroups[@]} - 1; i >= 0; i--)); do
        for _ in $(seq 40); do rmdir "${forged_cgroups[i]}" 2>/dev/null && break; sleep 0.05; done
        [[ -d ${forged_cgroups[i]} ]] && echo "could not remove ${forged_cgroups[i]}" >&2
    done
    forged_pids=()
    forged_cgroups=()
}

# Docker's client; /usr/local/bin may hold another.
docker=/usr/bin/docker

# Skips unless the Docker test may run here: with a dockerd of its own,
# where none runs and the runtime tests were asked for, or with the one
# that runs, when asked to use it (scripts/test --user-docker).
user_docker=
need_dockerd() {
    [[ $(id -u) -eq 0 ]] || skip "dockerd needs root"
    [[ -x /bin/busybox ]] || skip "busybox-static is not installed"
    local running root
    running=$(pgrep -x dockerd | paste -sd' ' || true)
    if [[ -z $running ]]; then
        need_runtimes "a dockerd of its own"
        [[ -x $docker && -x /usr/sbin/dockerd ]] || skip "docker.io is not installed (scripts/deps docker.io)"
        return 0
    fi
    [[ -n "${LINKREPORT_TEST_USER_DOCKER:-}" ]] ||
        skip "a dockerd runs here (pid $running): none is started beside it, and it is used only when asked (scripts/test --user-docker)"
    [[ -x $docker ]] || skip "no docker client at $docker"
    $docker version >/dev/null 2>&1 || skip "the running dockerd does not answer at ${DOCKER_HOST:-/var/run/docker.sock}"
    root=$($docker info -f '{{.DockerRootDir}}')
    [[ $root == /var/lib/docker ]] ||
        skip "the running dockerd keeps its containers in $root, not in /var/lib/docker where their names are read"
    [[ -d /var/lib/docker/containers ]] ||
        skip "the running dockerd's /var/lib/docker is not the one this mount namespace sees"
    user_docker=1
}

# dockerd on its default paths and its unix socket alone, its log in
# directory $1, with image $2-image of a busybox root file system; skips
# where it cannot start. The caller holds the runtimes' lock. With the
# user's dockerd, only the image is made.
dockerd_pid=
dockerd_tag=
dockerd_made=()
start_dockerd() {
    local work=$1
    dockerd_tag=$2
    if [[ -z $user_docker ]]; then
        pgrep -x dockerd >/dev/null && skip "another dockerd started meanwhile"
        note_absent_cgroups docker
        # What dockerd makes and leaves behind it when stopped, in the order
        # to take it away: its bridge, its bind mount of the host's namespace,
        # and its state and data directories.
        ip link show docker0 >/dev/null 2>&1 || dockerd_made+=(docker0)
        mountpoint -q /run/docker/netns/default 2>/dev/null || dockerd_made+=(/run/docker/netns/default)
        local path
        for path in /run/docker /var/lib/docker; do
            [[ -e $path ]] || dockerd_made+=("$path")
        done
        /usr/sbin/dockerd --host unix:///var/run/docker.sock --iptables=false >"$work/dockerd.log" 2>&1 &
        dockerd_pid=$!
        for _ in $(seq 300); do
            $docker version >/dev/null 2>&1 && break
            kill -0 "$dockerd_pid" 2>/dev/null || skip "dockerd does not start here: $(tail -3 "$work/dockerd.log")"
            sleep 0.1
        done
        $docker version >/dev/null 2>&1 || skip "dockerd did not answer in 30 s: $(tail -3 "$work/dockerd.log")"
    fi
    busybox_root "$work/root"
    tar -C "$work/root" -c . | $docker import - "$dockerd_tag-image" >/dev/null
}

# Removes the containers, networks and image named for the tag, stops
# dockerd by its PID if it is the test's own, and takes away what it made.
stop_dockerd() {
    [[ -n $dockerd_tag ]] || return 0
    $docker ps -aq --filter "name=$dockerd_tag-" | xargs -r $docker rm -f >/dev/null 2>&1
    $docker network ls -q --filter "name=$dockerd_tag-" | xargs -r $docker network rm >/dev/null 2>&1
    $docker image rm -f "$dockerd_tag-image" >/dev/null 2>&1
    dockerd_tag=
    [[ -n $dockerd_pid ]] || return 0
    kill "$dockerd_pid"
    for _ in $(seq 200); do kill -0 "$dockerd_pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$dockerd_pid" 2>/dev/null
    wait "$dockerd_pid" 2>/dev/null
    dockerd_pid=
    local made
    for made in "${dockerd_made[@]}"; do
        case $made in
        docker0) ip link del docker0 2>/dev/null ;;
        /run/docker/netns/default) umount "$made" 2>/dev/null ;;
        *)
            # Never into a mount dockerd failed to take down.
            if awk -v dir="$made" '$5 == dir || index($5, dir "/") == 1 { found = 1 } END { exit !found }' \
                /proc/self/mountinfo; then
                echo "left $made: something is still mounted beneath it" >&2
            else
                rm -rf --one-file-system "$made"
            fi
            ;;
        esac
    done
    return 0
}

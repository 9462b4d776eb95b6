#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# linkreport-all over a real Docker daemon (Debian's docker.io, started here
# with its default paths and stopped by its PID): containers on the default
# bridge, on a user network, on two networks, sharing another's network,
# on the host's, and renamed and restarted; a process of a container that
# plants another container's cgroup name beneath its own; a user who makes
# one in a delegated user@UID.service subtree; a process moved into a
# container's own cgroup from a namespace of its own; and all of it seen
# from a container shaped as the DaemonSet runs the program.
#   docker.sh BIN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(cd "$1" && pwd)
need_dockerd

# dockerd's default paths are one per machine: the runtime tests of every
# build tree take turns.
exec 9>/run/lock/linkreport-runtimes.lock
flock 9

tag=lrd$$
work=$(mktemp -d)
report_file=$work/report
planted=()
plant_pid=
moved=
cleanup() {
    set +e
    [[ -n $moved ]] && stop_process "$moved"
    remove_forged
    # The planted cgroups go first, so that the daemon can remove the
    # container's own.
    [[ -n $plant_pid ]] && stop_process "$plant_pid"
    local dir
    for dir in "${planted[@]}"; do
        for _ in $(seq 100); do rmdir "$dir" 2>/dev/null && break; sleep 0.05; done
        [[ -d $dir ]] && echo "could not remove $dir" >&2
    done
    [[ -n ${made_image:-} ]] && $docker image rm -f "$made_image" >/dev/null 2>&1
    stop_dockerd
    [[ -n ${made_cni:-} ]] && rmdir "$made_cni"
    remove_absent_cgroups
    rm -rf "$work"
}
trap cleanup EXIT

start_dockerd "$work" "$tag"
run() { $docker run -d --name "$@" >/dev/null; }
sleeper=("$tag-image" /bin/sleep 3600)
$docker network create "$tag-front" >/dev/null
$docker network create "$tag-back" >/dev/null
run "$tag-web" "${sleeper[@]}"
run "$tag-sidecar" --network "container:$tag-web" "${sleeper[@]}"
run "$tag-api" --network "$tag-front" "${sleeper[@]}"
run "$tag-both" --network "$tag-front" "${sleeper[@]}"
$docker network connect "$tag-back" "$tag-both"
run "$tag-hostnet" --network host "${sleeper[@]}"
run "$tag-before" "${sleeper[@]}"
$docker rename "$tag-before" "$tag-after"
$docker restart -t 0 "$tag-after" >/dev/null

id() { $docker inspect -f '{{.Id}}' "$1"; }
short() { id "$1" | cut -c1-12; }
space() { netns_of "$($docker inspect -f '{{.State.Pid}}' "$1")"; }
owner() { echo "  Docker container $1 ($(short "$1"))"; }

# A process of the web container makes a cgroup named for the api
# container beneath its own, in every hierarchy, and moves into it.
$docker exec -d "$tag-web" /bin/sleep 3601
for _ in $(seq 50); do
    plant_pid=$(pgrep -f '^/bin/sleep 3601$' || true)
    [[ -n $plant_pid ]] && break
    sleep 0.1
done
[[ -n $plant_pid ]] || fail "the web container's second process did not start"
while IFS=: read -r _ _ path; do
    [[ $path == */docker* ]] || continue
    for hierarchy in /sys/fs/cgroup/*/; do
        [[ -d "$hierarchy$path" ]] || continue
        dir="$hierarchy$path/docker-$(id "$tag-api").scope"
        mkdir "$dir" && planted+=("$dir")
        # A cpuset cgroup takes no process before it has CPUs and memory.
        [[ -f "$dir/cpuset.cpus" ]] && cat "${dir%/*}/cpuset.cpus" >"$dir/cpuset.cpus" &&
            cat "${dir%/*}/cpuset.mems" >"$dir/cpuset.mems"
        echo "$plant_pid" >"$dir/cgroup.procs"
    done
    break
done <"/proc/$plant_pid/cgroup"
[[ ${#planted[@]} -gt 0 ]] || fail "no cgroup of the web container to plant beneath"

# A user's delegated subtree, as systemd makes user@UID.service for each
# user: nobody makes a cgroup named for the api container there and moves
# into it.
forge_cgroup user.slice/user-65534.slice/user@65534.service "docker-$(id "$tag-api").scope"
delegated=$forged_pid
# A process in a namespace of its own, moved by root into the web
# container's own cgroup in every hierarchy: the cgroup is root's, but
# Docker's record puts the container elsewhere.
unshare --net /bin/sleep 3600 </dev/null >/dev/null 2>&1 &
moved=$!
await_netns "$moved"
web_pid=$($docker inspect -f '{{.State.Pid}}' "$tag-web")
while IFS=: read -r _ _ path; do
    [[ $path == */docker* ]] || continue
    for hierarchy in /sys/fs/cgroup/*/; do
        [[ -f "$hierarchy$path/cgroup.procs" ]] && echo "$moved" >"$hierarchy$path/cgroup.procs"
    done
    break
done <"/proc/$web_pid/cgroup"

"$bin/linkreport-all" >"$report_file" || true
[[ -n "${KEEP_REPORT:-}" ]] && cp "$report_file" "$KEEP_REPORT"

# The user's cgroup is the user's, shown by ID; the moved process borrows
# no name.
expect_owners "$(netns_of "$delegated")" "  Docker container $(short "$tag-api") (user 65534)"
expect_owners "$(netns_of "$moved")" "  Docker container $(short "$tag-web") (unconfirmed)"
# A peer line into the current namespace says so, whatever container
# shares its network.
section_of "$(space "$tag-api")" "$report_file" |
    grep -qE "^   Peer: veth[0-9a-f]+ in network namespace $(netns_of $$) \(current\)$" ||
    fail "the api container's peer line does not label the host namespace current"

host=$(netns_of $$)
# The default bridge: the container and the one sharing its namespace, the
# planted cgroup naming neither the api container nor anything else.
expect_owners "$(space "$tag-web")" "$(owner "$tag-sidecar")" "$(owner "$tag-web")"
expect_owners "$(space "$tag-api")" "$(owner "$tag-api")"
expect_owners "$(space "$tag-both")" "$(owner "$tag-both")"
expect_owners "$(space "$tag-after")" "$(owner "$tag-after")"
owners_of "$host" "$report_file" | grep -qxF "$(owner "$tag-hostnet")" ||
    fail "the host-network container is not an owner of the host namespace"

# Each host end names its bridge and the container at its far end.
bridge() { echo "br-$($docker network inspect -f '{{.Id}}' "$1" | cut -c1-12)"; }
far() { echo "in network namespace $(space "$1") ($(owner "$1" | sed 's/^  //'))"; }
section_of "$host" "$report_file" >"$work/host"
grep -A3 -- "^   Master: docker0$" "$work/host" | grep -qxF "   Peer: eth0 $(far "$tag-sidecar")" ||
    fail "no docker0 port leads to the web container's namespace"
grep -A3 -- "^   Master: $(bridge "$tag-front")$" "$work/host" | grep -qxF "   Peer: eth0 $(far "$tag-both")" ||
    fail "no $tag-front port leads to eth0 of the two-network container"
grep -A3 -- "^   Master: $(bridge "$tag-back")$" "$work/host" | grep -qxF "   Peer: eth1 $(far "$tag-both")" ||
    fail "no $tag-back port leads to eth1 of the two-network container"
grep -A3 -- "^   Master: $(bridge "$tag-front")$" "$work/host" | grep -qxF "   Peer: eth0 $(far "$tag-api")" ||
    fail "no $tag-front port leads to the api container"

# The JSON document of the same host checks against the schema, and the
# README's query names the container behind the web container's host end.
"$bin/linkreport-all" --json >"$work/report.json" || true
python3 "$here/../hostreport/json_check.py" "$here/../../docs/linkreport-all.schema.json" \
    "$work/report.json" || fail "the JSON document does not check"
veth=$(awk -v RS= -v p="   Peer: eth0 $(far "$tag-sidecar")" 'index($0, p) { print $1 }' "$work/host")
[[ -n $veth ]] || fail "no host end of the web container"
jq -r --arg veth "$veth" '.namespaces as $all | $all[].links[] | select(.name == $veth and .peer.namespace != null) | .peer.namespace as $far | $all[] | select(.inode == $far) | .inode, (.owners[] | "\(.kind) \(.name // .id)"), .paths[].path' \
    "$work/report.json" >"$work/answer"
grep -qxF "docker $tag-web" "$work/answer" ||
    fail "jq does not name the web container behind $veth: $(cat "$work/answer")"

# linkreport-all in a container, as the DaemonSet runs it: the host's PID
# and network namespaces, a cgroup namespace of its own, the host's root
# read-only at /host, its four capabilities and the default seccomp
# profile.
# The binary under test and any libraries it links are bound in at their
# own paths; the container's shell first writes its cgroups to stderr.
binds=()
for file in "$bin/linkreport-all" $({ ldd "$bin/linkreport-all" 2>/dev/null || true; } |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }'); do
    binds+=(-v "$file:$file:ro")
done
confinement=()
[[ $(cat /sys/module/apparmor/parameters/enabled 2>/dev/null) == Y ]] &&
    confinement=(--security-opt apparmor=unconfined)
in_container() {
    local name=$1 status=0
    shift
    $docker run --name "$tag-$name" --pid host --network host "${confinement[@]}" "${binds[@]}" \
        -e ASAN_OPTIONS -e UBSAN_OPTIONS "$@" >"$work/$name" 2>"$work/$name.err" || status=$?
    [[ $status -le 1 ]] || fail "linkreport-all in the $name container exits $status: $(cat "$work/$name.err")"
}
inner=(/bin/sh -c 'cat /proc/self/cgroup >&2 && exec "$@"' - "$bin/linkreport-all")
# The owners of the test's namespaces are those the host-side run names;
# the host's also names the container that reads it.
cp "$report_file" "$work/host-side"
compare_owners() {
    local name=$1 space lines
    report_file=$work/$name
    for space in "$(space "$tag-web")" "$(space "$tag-api")" "$(space "$tag-both")" \
        "$(space "$tag-after")" "$(netns_of "$moved")" "$(netns_of "$delegated")"; do
        mapfile -t lines < <(owners_of "$space" "$work/host-side")
        expect_owners "$space" "${lines[@]}"
    done
    owners_of "$host" "$report_file" | grep -qxF "$(owner "$tag-$name")" ||
        fail "the $name container does not name itself"
    owners_of "$host" "$report_file" | grep -vxF "$(owner "$tag-$name")" >"$work/$name.host"
    owners_of "$host" "$work/host-side" | cmp -s - "$work/$name.host" ||
        fail "owners of the host namespace from the $name container: $(cat "$work/$name.host")"
    if grep -q 'could not be verified' "$report_file"; then
        fail "owners unverified from the $name container: $(grep 'could not be verified' "$report_file")"
    fi
    report_file=$work/host-side
}
in_container daemonset --cgroupns private -v /:/host:ro \
    --cap-drop ALL --cap-add SYS_ADMIN --cap-add SYS_PTRACE --cap-add NET_ADMIN --cap-add DAC_READ_SEARCH \
    "$tag-image" "${inner[@]}" --host-root /host
# Every path the kernel wrote there was relative to the container's own
# cgroup, the namespace's root.
if [[ ! -s $work/daemonset.err ]] || grep -v ':/$' "$work/daemonset.err"; then
    fail "the daemonset container was not at the root of a cgroup namespace of its own"
fi
compare_owners daemonset
# NET_ADMIN lets it ask each copied socket for its namespace.
if grep -q 'sockets that could not be copied' "$work/daemonset"; then
    fail "the daemonset container could not ask sockets: $(grep 'sockets that could not be copied' "$work/daemonset")"
fi
echo "the same owners from a DaemonSet-shaped container as from the host"

# And the README's line, word for word from README.md: privileged, in the
# host's cgroup namespace, with the runtimes' directories bound in, of the
# image whose entry point is linkreport-all. The image is made here from the
# programs under test, at / as the release image holds them, with the
# libraries a build that is not static links. --privileged asks for every
# capability, which runc cannot give where this process's bounding set
# lacks one: there, and there only, the docker the line calls gives those of
# the bounding set and no seccomp profile instead.
readme_line=$(awk '
    /^```/ { fence = !fence; next }
    fence && !found && /^docker run .*--pid host/ { found = 1; line = $0; more = /\\$/; if (!more) exit; next }
    found && more { line = line "\n" $0; more = /\\$/; if (!more) exit }
    END { if (found) print line }' "$here/../../README.md")
[[ -n $readme_line ]] || fail "README.md has no docker run line with --pid host"
readme_image=${readme_line##* }
privileged=(--privileged)
missing=$(setpriv --list-caps | awk -v last="$(cat /proc/sys/kernel/cap_last_cap)" \
    -v set=$((16#$(awk '/^CapBnd:/ { print $2 }' /proc/self/status))) '
    NR - 1 <= last && int(set / 2 ^ (NR - 1)) % 2 == 0')
if [[ -n $missing ]]; then
    privileged=(--cap-add ALL --security-opt seccomp=unconfined)
    for cap in $missing; do privileged+=(--cap-drop "$cap"); done
fi
if $docker image inspect "$readme_image" >/dev/null 2>&1; then
    echo "the README's line not run: the daemon has an image $readme_image of its own"
else
    mkdir "$work/image"
    for file in "$bin/linkreport-all" "$bin/linkreport" $({ ldd "$bin/linkreport-all" "$bin/linkreport" 2>/dev/null || true; } |
        awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\// && $i !~ /:$/) print $i }' | sort -u); do
        case $file in
        "$bin"/*) cp "$file" "$work/image/${file##*/}" ;;
        *) mkdir -p "$work/image${file%/*}" && cp -L "$file" "$work/image$file" ;;
        esac
    done
    tar -C "$work/image" -c . | $docker import --change 'ENTRYPOINT ["/linkreport-all"]' - "$readme_image" >/dev/null
    made_image=$readme_image
    # Docker makes the host directory of a -v that is not there; those go after.
    made_binds=()
    for dir in $(grep -o -- '-v [^:]*' <<<"$readme_line" | cut -c4-); do
        [[ -e $dir ]] || made_binds+=("$dir")
    done
    readme_status=0
    (
        docker() {
            local argument arguments=()
            for argument; do
                if [[ $argument == --privileged ]]; then arguments+=("${privileged[@]}"); else arguments+=("$argument"); fi
            done
            $docker "${arguments[@]}"
        }
        eval "$readme_line"
    ) >"$work/readme" 2>"$work/readme.err" || readme_status=$?
    for dir in "${made_binds[@]}"; do rmdir "$dir" 2>/dev/null; done
    [[ $readme_status -le 1 ]] || fail "the README's line exits $readme_status: $(head -c 2000 "$work/readme.err")"
    report_file=$work/readme
    for space in "$(space "$tag-web")" "$(space "$tag-api")" "$(space "$tag-both")" \
        "$(space "$tag-after")" "$(netns_of "$moved")" "$(netns_of "$delegated")"; do
        mapfile -t lines < <(owners_of "$space" "$work/host-side")
        expect_owners "$space" "${lines[@]}"
    done
    missing_owners=$(owners_of "$host" "$work/host-side" | grep -vxF -f <(owners_of "$host" "$work/readme") || true)
    [[ -z $missing_owners ]] || fail "the README's line does not name, of the host namespace: $missing_owners"
    if grep -q 'could not be verified' "$work/readme"; then
        fail "owners unverified from the README's line: $(grep 'could not be verified' "$work/readme")"
    fi
    report_file=$work/host-side
    echo "the same owners from the README's line, word for word, as from the host" \
        "${missing:+(without ${missing//$'\n'/ } in the bounding set, not --privileged)}"
fi

# The first screen's recipe, word for word but for the veth's name, names
# the web container behind its host end.
recipe=$(sed -n 's/^\$ \(sudo linkreport-all | awk -v RS= .*veth8a228eb .*\)$/\1/p' "$here/../../README.md")
[[ -n $recipe ]] || fail "README.md has no one-line recipe for veth8a228eb"
answer=$(PATH="$bin:$PATH" sh -c "sudo() { \"\$@\"; }; ${recipe//veth8a228eb/$veth}")
[[ $answer == "   Peer: eth0 $(far "$tag-sidecar")" ]] ||
    fail "the README's recipe for $veth answers: $answer"
echo "the README's recipe names $(owner "$tag-sidecar" | sed 's/^  //') behind $veth"

# A container removed by force, whose host-local lease was never released,
# in a directory bound over /var/lib/cni for the measured run alone. pid 1
# is never inspected here, so --check withholds the stale-* kinds rather
# than guess that no unseen process runs the sandbox.
made_cni=
run "$tag-gone" "${sleeper[@]}"
gone=$(id "$tag-gone")
$docker rm -f "$tag-gone" >/dev/null
[[ -d /var/lib/cni ]] || { mkdir /var/lib/cni && made_cni=/var/lib/cni; }
mkdir -p "$work/cni/networks/$tag"
printf '%s\r\neth0' "$gone" >"$work/cni/networks/$tag/10.99.0.5"
check=0
unshare --mount --propagation private sh -c 'mount --bind "$1" /var/lib/cni && exec "$2" --check' \
    - "$work/cni" "$bin/linkreport-all" >"$work/check" || check=$?
grep -qxF "Not shown: leaked-namespace, dangling-veth and stale-* findings, since some processes could not be inspected" \
    "$work/check" || fail "--check does not say the stale-* findings are withheld: $(cat "$work/check")"
grep -q "^stale-ipam-lease: " "$work/check" && fail "--check shows a stale lease it cannot prove"
# The host's own faults are not the test's: the status need only agree
# with the count of findings shown, none of them about the test's containers.
count=$(sed -n '1s/^\([0-9]*\) findings\{0,1\}\(: .*\)\{0,1\}$/\1/p' "$work/check")
[[ -n $count ]] || fail "--check writes no count of findings"
expected=1
[[ $count -eq 0 ]] && expected=3
[[ $check -eq $expected ]] || fail "--check exits $check with $count findings, not $expected"
grep -E "^[a-z-]+: " "$work/check" | grep -F "$tag" && fail "--check finds faults in the test's containers"
grep -q "$gone" "$work/check" && fail "--check names the removed container"

echo "every container named, every port's bridge and far end, in text and in JSON; a stale lease withheld"

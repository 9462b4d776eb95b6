#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# linkreport-all over real Podman containers: one on its own, a pod of two
# (with catatonit's infra container), and one run rootless by a test user;
# a process of a namespace of its own moved into a container's cgroup; and
# a user who makes cgroups named like the containers' in a delegated
# user@UID.service subtree and in a directory of its own.
#   podman.sh BIN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_runtimes "Podman containers"
bin=$1
[[ $(id -u) -eq 0 ]] || skip "the test runs Podman as root and as a user it makes"
command -v podman >/dev/null || skip "podman is not installed (scripts/deps podman catatonit runc)"
[[ -x /bin/busybox ]] || skip "busybox-static is not installed"

exec 9>/run/lock/linkreport-runtimes.lock
flock 9

tag=lrp$$
work=$(mktemp -d)
chmod 0755 "$work"
report_file=$work/report
# crun refuses this machine's cgroup v1/v2 hybrid, and the machine lacks
# CAP_SYS_RESOURCE, so the default limits cannot be raised.
cat >"$work/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]
[engine]
runtime = "runc"
CONF
export CONTAINERS_CONF=$work/containers.conf
moved=
cleanup() {
    set +e
    [[ -n $moved ]] && stop_process "$moved"
    remove_forged
    podman rm -f -t 0 "$tag-alone" "$tag-front" "$tag-back" >/dev/null 2>&1
    podman pod rm -f -t 0 "$tag-shop" >/dev/null 2>&1
    remove_absent_cgroups
    rm -rf "$work"
}
note_absent_cgroups libpod_parent
trap cleanup EXIT

busybox_root "$work/root"
sleeper=(--rootfs "$work/root" /bin/sleep 3600)
podman run -d --name "$tag-alone" --network none "${sleeper[@]}" >/dev/null 2>"$work/err" ||
    skip "podman cannot run a container here: $(tail -2 "$work/err")"
podman pod create --name "$tag-shop" --network none >/dev/null 2>"$work/err" ||
    skip "podman cannot make a pod here: $(tail -2 "$work/err")"
podman run -d --name "$tag-front" --pod "$tag-shop" "${sleeper[@]}" >/dev/null
podman run -d --name "$tag-back" --pod "$tag-shop" "${sleeper[@]}" >/dev/null

id() { podman inspect -f '{{.Id}}' "$1"; }
pid_of() { podman inspect -f '{{.State.Pid}}' "$1"; }
space() { netns_of "$(pid_of "$1")"; }
owner() { echo "  Podman container $1 ($(id "$1" | cut -c1-12))"; }
# The container's own cgroup, libpod-ID.scope or libpod-ID as the manager
# names it.
own_cgroup() {
    local name
    name=$(awk -F: '$3 ~ /\/libpod-[0-9a-f]+(\.scope)?$/ { sub(/.*\//, "", $3); print $3; exit }' \
        "/proc/$(pid_of "$1")/cgroup")
    [[ -n $name ]] || fail "no libpod cgroup of $1: $(tr '\n' ' ' <"/proc/$(pid_of "$1")/cgroup")"
    echo "$name"
}

# A user's cgroups, named like the lone container's in user@65534.service
# and like a pod member's in a directory the user owns.
alone_cgroup=$(own_cgroup "$tag-alone")
front_cgroup=$(own_cgroup "$tag-front")
forge_cgroup user.slice/user-65534.slice/user@65534.service "$alone_cgroup"
delegated=$forged_pid
forge_cgroup "$tag-owned" "$front_cgroup"
owned=$forged_pid

# The cgroup is root's, but the container's pidfile puts it elsewhere.
unshare --net /bin/sleep 3600 </dev/null >/dev/null 2>&1 &
moved=$!
alone_pid=$(pid_of "$tag-alone")
while IFS=: read -r _ _ path; do
    [[ $path == *libpod* ]] || continue
    for hierarchy in /sys/fs/cgroup/*/; do
        [[ -f "$hierarchy$path/cgroup.procs" ]] && echo "$moved" >"$hierarchy$path/cgroup.procs"
    done
    break
done <"/proc/$alone_pid/cgroup"

"$bin/linkreport-all" >"$report_file" || true
[[ -n "${KEEP_REPORT:-}" ]] && cp "$report_file" "$KEEP_REPORT"

pod=$(podman pod inspect -f '{{.Id}}' "$tag-shop")
infra=$(podman pod inspect -f '{{.InfraContainerID}}' "$tag-shop")
infra_name=$(podman inspect -f '{{.Name}}' "$infra")
expect_owners "$(space "$tag-alone")" "$(owner "$tag-alone")"
[[ $(space "$tag-front") == "$(space "$tag-back")" ]] || fail "the pod's containers are in two namespaces"
# The pod first, then its containers in name order: the infra container's
# name is the pod ID's first twelve digits and "-infra".
expected=("  Podman pod ${pod:0:12}")
while read -r name; do
    expected+=("$(owner "$name")")
done < <(printf '%s\n' "$tag-front" "$tag-back" "$infra_name" | LC_ALL=C sort)
expect_owners "$(space "$tag-front")" "${expected[@]}"
expect_owners "$(netns_of "$moved")" "  Podman container $(id "$tag-alone" | cut -c1-12) (unconfirmed)"
# The user's cgroups are the user's, shown by ID alone.
expect_owners "$(netns_of "$delegated")" "  Podman container $(id "$tag-alone" | cut -c1-12) (user 65534)"
expect_owners "$(netns_of "$owned")" "  Podman container $(id "$tag-front" | cut -c1-12) (user 65534)"
echo "the container and the pod of two named; the moved process and the user's cgroups not"

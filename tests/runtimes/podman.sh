#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# linkreport-all over real Podman containers: one on its own, a pod of two
# (with catatonit's infra container), and one run rootless by a test user;
# and a process of a namespace of its own moved into a container's cgroup.
#   podman.sh BIN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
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
    if [[ -n $moved ]]; then
        kill "$moved" 2>/dev/null
        for _ in $(seq 100); do [[ -d /proc/$moved ]] || break; sleep 0.05; done
    fi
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

# The cgroup is root's, but the container's pidfile puts it elsewhere.
unshare --net /bin/sleep 3600 </dev/null >/dev/null 2>&1 &
moved=$!
alone_pid=$(podman inspect -f '{{.State.Pid}}' "$tag-alone")
while IFS=: read -r _ _ path; do
    [[ $path == *libpod* ]] || continue
    for hierarchy in /sys/fs/cgroup/*/; do
        [[ -f "$hierarchy$path/cgroup.procs" ]] && echo "$moved" >"$hierarchy$path/cgroup.procs"
    done
    break
done <"/proc/$alone_pid/cgroup"

"$bin/linkreport-all" >"$report_file" || true
[[ -n "${KEEP_REPORT:-}" ]] && cp "$report_file" "$KEEP_REPORT"

id() { podman inspect -f '{{.Id}}' "$1"; }
space() { netns_of "$(podman inspect -f '{{.State.Pid}}' "$1")"; }
owner() { echo "  Podman container $1 ($(id "$1" | cut -c1-12))"; }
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
echo "the container and the pod of two named, the moved process not"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# linkreport-all over a container that a user (made here, removed at the
# end) runs with rootless Podman. Rootless Podman names its containers in
# the cgroup tree only where a systemd user manager gives it one to make
# them in; without one, the container stays in the cgroup of the user's
# shell, and there is nothing to name it by.
#   podman_rootless.sh BIN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_runtimes "rootless Podman containers"
bin=$1
[[ $(id -u) -eq 0 ]] || skip "the test makes a user to run Podman as"
command -v podman >/dev/null || skip "podman is not installed (scripts/deps podman catatonit runc)"
command -v newuidmap >/dev/null || skip "newuidmap is not installed (uidmap)"
[[ -x /bin/busybox ]] || skip "busybox-static is not installed"

user=lrq$$
work=$(mktemp -d)
chmod 0755 "$work"
report_file=$work/report
made_user=
cleanup() {
    set +e
    if [[ -n $made_user ]]; then
        runuser -u "$user" -- env CONTAINERS_CONF="$work/containers.conf" \
            podman rm -f -t 0 "$user-c" >/dev/null 2>&1
        pkill -KILL -u "$user" 2>/dev/null
        sleep 0.2
        userdel -r "$user" 2>/dev/null
        sed -i "/^$user:/d" /etc/subuid /etc/subgid
    fi
    rm -rf "$work"
}
trap cleanup EXIT
useradd -m -s /bin/sh "$user"
made_user=1
grep -q "^$user:" /etc/subuid || echo "$user:$((400000 + $$ * 65536 % 100000000)):65536" >>/etc/subuid
grep -q "^$user:" /etc/subgid || echo "$user:$((400000 + $$ * 65536 % 100000000)):65536" >>/etc/subgid
cat >"$work/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]
[engine]
runtime = "runc"
CONF
busybox_root "$work/root"
chown -R "$user:" "$work/root"
# /dev/net/tun is refused here, so the container gets no network of its own
# beyond lo.
runuser -u "$user" -- env CONTAINERS_CONF="$work/containers.conf" XDG_RUNTIME_DIR= \
    podman run -d --name "$user-c" --network none --rootfs "$work/root" /bin/sleep 3600 \
    >/dev/null 2>"$work/err" || skip "rootless podman cannot run a container here: $(tail -2 "$work/err")"
pid=$(runuser -u "$user" -- env CONTAINERS_CONF="$work/containers.conf" XDG_RUNTIME_DIR= \
    podman inspect -f '{{.State.Pid}}' "$user-c")
grep -q 'libpod-' "/proc/$pid/cgroup" ||
    skip "rootless Podman left no cgroup of its own here (no systemd user manager): $(tr '\n' ' ' <"/proc/$pid/cgroup")"
id=$(runuser -u "$user" -- env CONTAINERS_CONF="$work/containers.conf" XDG_RUNTIME_DIR= \
    podman inspect -f '{{.Id}}' "$user-c")
"$bin/linkreport-all" >"$report_file" || true
expect_owners "$(netns_of "$pid")" "  Podman container $user-c (${id:0:12})"
echo "the rootless container named"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# linkreport-all over a real LXC container made from the busybox template,
# with a network namespace of its own (lo only: no lxcbr0 here).
#   lxc.sh BIN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_runtimes "LXC containers"
bin=$1
[[ $(id -u) -eq 0 ]] || skip "the test runs LXC as root"
command -v lxc-create >/dev/null || skip "lxc is not installed (scripts/deps lxc)"
[[ -x /bin/busybox ]] || skip "busybox-static is not installed"

exec 9>/run/lock/linkreport-runtimes.lock
flock 9

name=lrx$$
work=$(mktemp -d)
report_file=$work/report
made=
cleanup() {
    set +e
    if [[ -n $made ]]; then
        lxc-stop -k -n "$name" >/dev/null 2>&1
        lxc-destroy -n "$name" >/dev/null 2>&1
    fi
    remove_absent_cgroups
    rm -rf "$work"
}
note_absent_cgroups "lxc.payload.$name"
note_absent_cgroups "lxc.monitor.$name"
note_absent_cgroups "lxc.pivot"
trap cleanup EXIT
printf 'lxc.net.0.type = empty\n' >"$work/config"
made=1
lxc-create -q -t busybox -n "$name" -f "$work/config" >"$work/err" 2>&1 ||
    skip "lxc-create cannot make a busybox container here: $(tail -2 "$work/err")"
lxc-start -n "$name" -d -l ERROR -o "$work/log" >"$work/err" 2>&1 ||
    skip "lxc-start cannot start a container here: $(tail -2 "$work/err" "$work/log")"
pid=
for _ in $(seq 100); do
    pid=$(lxc-info -n "$name" -p -H 2>/dev/null || true)
    [[ -n $pid && -d /proc/$pid ]] && break
    sleep 0.1
done
[[ -n $pid ]] || skip "the container did not start: $(tail -3 "$work/log")"

"$bin/linkreport-all" >"$report_file" || true
[[ -n "${KEEP_REPORT:-}" ]] && cp "$report_file" "$KEEP_REPORT"
expect_owners "$(netns_of "$pid")" "  LXC container $name"
# The monitor is in the host's namespace, and owns nothing.
! owners_of "$(netns_of $$)" "$report_file" | grep -q "LXC container" ||
    fail "the LXC monitor was taken for a container"
echo "the LXC container named, its monitor not"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# linkreport-all over a systemd-nspawn machine with a private network. Only
# systemd-machined puts a machine in a machine-NAME.scope; where nspawn runs
# without it, the machine's cgroup names nothing, and the test says so.
#   nspawn.sh BIN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_runtimes "systemd-nspawn machines"
bin=$1
[[ $(id -u) -eq 0 ]] || skip "systemd-nspawn needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (scripts/deps systemd-container)"
[[ -x /bin/busybox ]] || skip "busybox-static is not installed"

exec 9>/run/lock/linkreport-runtimes.lock
flock 9

name=lrn$$
work=$(mktemp -d)
report_file=$work/report
machine=
cleanup() {
    set +e
    if [[ -n $machine ]]; then
        kill "$machine" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$machine" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$machine" 2>/dev/null
        wait "$machine" 2>/dev/null
    fi
    remove_absent_cgroups
    rm -rf "$work"
}
note_absent_cgroups payload
note_absent_cgroups "machine.slice/machine-$name.scope"
trap cleanup EXIT
busybox_root "$work/root"
mkdir -p "$work/root/usr"
touch "$work/root/etc/os-release"
register=--register=yes
[[ -d /run/systemd/system ]] || register="--register=no --keep-unit"
# shellcheck disable=SC2086
systemd-nspawn -q -D "$work/root" $register --private-network -M "$name" \
    /bin/sleep 3600 </dev/null >"$work/log" 2>&1 &
machine=$!
pid=
for _ in $(seq 100); do
    pid=$(pgrep -P "$machine" -x sleep || true)
    [[ -n $pid ]] && break
    kill -0 "$machine" 2>/dev/null || skip "systemd-nspawn does not start here: $(tail -2 "$work/log")"
    sleep 0.1
done
[[ -n $pid ]] || skip "the machine did not start: $(tail -2 "$work/log")"
grep -q "machine-$name.scope" "/proc/$pid/cgroup" ||
    skip "without systemd-machined the machine has no machine-NAME.scope here: $(tr '\n' ' ' <"/proc/$pid/cgroup")"
"$bin/linkreport-all" >"$report_file" || true
expect_owners "$(netns_of "$pid")" "  systemd machine $name"
echo "the machine named"

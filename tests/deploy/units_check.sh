#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# systemd-analyze verify over the textfile collector's units, with the
# service running the built linkreport-all, and the options they give it
# run for real into a directory of the test's own, within the unit's
# capability bounding set, checking with strace that it enters only the
# namespace types the unit allows.
#   units_check.sh UNIT_DIR LINKREPORT_ALL
set -euo pipefail
units=$1
program=$2

skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian's systemd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

service=linkreport-all-textfile.service
timer=linkreport-all-textfile.timer
collector=/var/lib/prometheus/node-exporter
grep -qx "ConditionPathIsDirectory=$collector" "$units/$service" || fail "$service has no condition on $collector"
exec_start=$(sed -n 's/^ExecStart=//p' "$units/$service")
[[ "$exec_start" == "/usr/bin/linkreport-all --prometheus --output $collector/linkreport.prom" ]] ||
    fail "ExecStart is '$exec_start'"
grep -qx 'Type=oneshot' "$units/$service" || fail "$service is not a oneshot"
grep -qx 'OnUnitActiveSec=1min' "$units/$timer" || fail "$timer does not run every minute"

mkdir "$work/units"
sed "s|/usr/bin/linkreport-all|$program|" "$units/$service" >"$work/units/$service"
cp "$units/$timer" "$work/units/$timer"
# The manual pages are checked with the package, where they are installed.
report=$(cd "$work/units" && systemd-analyze verify --man=no "$service" "$timer" 2>&1) ||
    fail "systemd-analyze verify: $report"
[[ -z "$report" ]] || fail "systemd-analyze verify warns: $report"

# A hung run must end before the timer's next start would be due.
setting() { sed -n "s/^$1=//p" "$units/$service"; }
timeout=$(setting TimeoutStartSec)
[[ $timeout =~ ^[0-9]+s$ && ${timeout%s} -lt 60 ]] || fail "TimeoutStartSec is '$timeout', not below the timer's minute"
for wanted in LockPersonality=yes RestrictSUIDSGID=yes SystemCallArchitectures=native NoNewPrivileges=yes; do
    grep -qx "$wanted" "$units/$service" || fail "$service lacks $wanted"
done

# The service's own command line, into a directory of the test's own, with
# the unit's capability bounding set and no new privileges, in a cgroup
# namespace of its own (as in a pod), so that it enters the initial one,
# while a process of the test's holds a network namespace for it to enter.
# Every namespace it enters must be of a type RestrictNamespaces allows,
# and every entry must succeed with the unit's capabilities.
arguments=${exec_start#/usr/bin/linkreport-all }
arguments=${arguments//$collector/$work}
bounding=-all
for capability in $(setting CapabilityBoundingSet); do
    bounding+=",+$(tr '[:upper:]' '[:lower:]' <<<"${capability#CAP_}")"
done
unshare -n sleep 600 &
holder=$!
trap 'kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
own=$(stat -L -c %i /proc/self/ns/net)
netns=$own
for _ in $(seq 200); do
    netns=$(stat -L -c %i "/proc/$holder/ns/net" 2>/dev/null) || netns=$own
    [[ $netns != "$own" ]] && break
    sleep 0.05
done
[[ $netns != "$own" ]] || fail "the test's namespace was not made"
tracer=()
if command -v strace >/dev/null; then
    # LeakSanitizer cannot run under ptrace: a sanitized binary checks no leaks here.
    # shellcheck disable=SC2054
    tracer=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -e trace=setns,unshare,clone,clone3,personality -o "$work/trace")
elif [[ -n "${CI:-}" ]]; then
    fail "strace is not installed (in CI)"
fi
status=0
# shellcheck disable=SC2086
unshare -C setpriv --bounding-set="$bounding" --inh-caps=-all --no-new-privs \
    "${tracer[@]}" "$program" $arguments || status=$?
[[ $status -le 1 ]] || fail "the service's command exits with status $status"
grep -q '^linkreport_report_complete [01]$' "$work/linkreport.prom" || fail "the service's command wrote no metrics"
grep -q "netns=\"$netns\"" "$work/linkreport.prom" ||
    fail "the service's command, bounded to $bounding, does not show the test's namespace $netns"
if [[ ${#tracer[@]} -eq 0 ]]; then
    echo "ok $service and $timer (strace is not installed: the namespaces entered were not checked)"
    exit 0
fi
allowed=$(setting RestrictNamespaces)
entered=$(sed -n 's/.*setns([0-9]*, CLONE_NEW\([A-Z]*\)).*/\1/p' "$work/trace" | tr '[:upper:]' '[:lower:]' | sort -u)
for type in $entered; do
    # CLONE_NEWNS is systemd's mnt.
    [[ $type == ns ]] && type=mnt
    [[ " $allowed " == *" $type "* ]] || fail "it enters a $type namespace, which RestrictNamespaces=$allowed forbids"
done
[[ $entered == *net* && $entered == *cgroup* ]] || fail "it entered only: $entered"
failed=$(grep -E 'setns\(.*= -1|CLONE_NEW|^[0-9]+ +(unshare|personality)\(' "$work/trace" | grep -Ev '^[0-9]+ +setns\([0-9]+, CLONE_NEW[A-Z]+\) += 0$' || true)
[[ -z $failed ]] || fail "calls that the unit forbids or that failed: $failed"
echo "ok $service and $timer: entered ${entered//$'\n'/ } namespaces with $bounding"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# systemd-analyze verify over the textfile collector's units, with the
# service running the built linkreport-all, and the options they give it
# run for real into a directory of the test's own.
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

# The service's own command line, into a directory of the test's own.
arguments=${exec_start#/usr/bin/linkreport-all }
arguments=${arguments//$collector/$work}
status=0
# shellcheck disable=SC2086
"$program" $arguments || status=$?
[[ $status -le 1 ]] || fail "the service's command exits with status $status"
grep -q '^linkreport_report_complete [01]$' "$work/linkreport.prom" || fail "the service's command wrote no metrics"
echo "ok $service and $timer"

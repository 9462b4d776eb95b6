#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# promtool check rules over the alerting rules of deploy/prometheus, and
# promtool test rules over their unit tests beside them; then every
# linkreport series a rule names must be one that linkreport-all
# --prometheus writes, so that a renamed series cannot leave a rule that
# never fires.
#   prometheus_rules.sh RULE_DIR LINKREPORT_ALL
set -euo pipefail
rules=$1
program=$2

skip() {
    # CI installs promtool (scripts/test): there a missing one is a failure.
    [[ -z "${CI:-}" ]] || fail "$* (in CI)"
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

command -v promtool >/dev/null || skip "promtool is not installed (Debian's prometheus)"
shopt -s nullglob
tests=("$rules"/*test*.yml)
files=()
for file in "$rules"/*.yml; do
    [[ $(basename "$file") == *test* ]] || files+=("$file")
done
[[ ${#files[@]} -gt 0 && ${#tests[@]} -gt 0 ]] || fail "no rule files or no tests in $rules"

report=$(promtool check rules "${files[@]}" 2>&1) || fail "promtool check rules: $report"
report=$(cd "$rules" && promtool test rules "${tests[@]##*/}" 2>&1) || fail "promtool test rules: $report"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
"$program" --prometheus --output "$work/linkreport.prom" || status=$?
[[ $status -le 1 ]] || fail "linkreport-all --prometheus exits with status $status"
written=$(sed -n 's/^# TYPE \([a-z_]*\) .*/\1/p' "$work/linkreport.prom" | sort -u)
named=$(python3 -c '
import sys, yaml
for name in sys.argv[1:]:
    with open(name, encoding="utf-8") as file:
        for group in yaml.safe_load(file)["groups"]:
            for rule in group["rules"]:
                print(rule["expr"])
' "${files[@]}" | grep -o 'linkreport_[a-z_]*' | sort -u)
[[ -n $named ]] || fail "no rule names a linkreport series"
missing=$(comm -23 <(echo "$named") <(echo "$written"))
[[ -z $missing ]] || fail "rules name series that linkreport-all does not write: $missing"
echo "ok ${#files[@]} rule file(s), ${#tests[@]} test file(s), series: ${named//$'\n'/ }"

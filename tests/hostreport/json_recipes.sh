#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the jq one-liners of the README's JSON section, as the README writes
# them, on namespaces built here, and checks each answer; and checks that
# the example documents of the README and the manual page pass the schema.
#   json_recipes.sh SOURCE_DIR BIN_DIR
# Exit status 77 means the namespaces could not be made here (skipped).
set -uo pipefail

top=$(cd "${1:?usage: json_recipes.sh SOURCE_DIR BIN_DIR}" && pwd)
bin=$(cd "${2:?usage: json_recipes.sh SOURCE_DIR BIN_DIR}" && pwd)
if [[ $(id -u) -ne 0 ]] || ! command -v ip >/dev/null || ! command -v jq >/dev/null ||
    ! command -v setpriv >/dev/null; then
    echo "SKIP: the JSON recipes run as root, with ip, jq and setpriv" >&2
    exit 77
fi

failures=0
python3 "$top/tests/hostreport/json_check.py" --examples "$top/docs/linkreport-all.schema.json" \
    "$top/README.md" "$top/docs/linkreport-all.1" || failures=$((failures + 1))
# The Node Problem Detector plugin runs linkreport-all --check, and each
# permanent rule names one of its conditions.
python3 - "$top/docs/node-problem-detector.json" <<'EOF' || failures=$((failures + 1))
import json, sys
config = json.load(open(sys.argv[1]))
rules = config["rules"]
assert config["plugin"] == "custom" and rules, "no custom plugin rules"
for rule in rules:
    assert rule["path"].endswith("/linkreport-all") and rule["args"] == ["--check"], rule
conditions = {condition["type"] for condition in config["conditions"]}
assert all(r["condition"] in conditions for r in rules if r["type"] == "permanent")
EOF

tag="lrq$$"
host="$tag-host" container="$tag-web" empty="$tag-empty"
sleeper=""
cleanup() {
    [[ -n "$sleeper" ]] && kill "$sleeper" 2>/dev/null
    for name in "$host" "$container" "$empty"; do ip netns del "$name" 2>/dev/null; done
}
trap cleanup EXIT

ip netns add "$host" && ip netns add "$container" && ip netns add "$empty" || exit 77
ip -n "$host" link add veth1a2b type veth peer name eth0 netns "$container"
# shellcheck source=tests/hostreport/sleeper.sh
. "$(dirname "$0")/sleeper.sh"
start_sleeper "$container"
web=$(stat -L -c %i "/run/netns/$container")
here=$(stat -L -c %i "/run/netns/$host")
nothing=$(stat -L -c %i "/run/netns/$empty")

# The README's one-liners, in its order.
mapfile -t commands < <(sed -n '/^### JSON/,/^## /p' "$top/README.md" |
    grep '^sudo linkreport-all --json | jq ')
[[ ${#commands[@]} -eq 3 ]] || {
    echo "FAIL: the README's JSON section shows ${#commands[@]} jq one-liners, not 3" >&2
    exit 1
}

# answer COMMAND [SUDO]: COMMAND's output inside the host namespace, with
# sudo standing for SUDO (nothing: already root).
answer() {
    ip netns exec "$host" env PATH="$bin:$PATH" sh -c "sudo() { ${2:-} \"\$@\"; }; $1" 2>&1
}

# check NAME ACTUAL EXPECTED-PATTERN (grep -E, whole output on one line)
check() {
    if [[ $(printf '%s\n' "$2" | tr '\n' ' ') =~ $3 ]]; then
        echo "ok $1"
    else
        printf 'FAIL %s\nexpected: %s\nactual:\n%s\n' "$1" "$3" "$2" >&2
        failures=$((failures + 1))
    fi
}

# The far end of veth1a2b: its namespace, then its owners (none here), then
# its path.
check "which container owns veth1a2b" "$(answer "${commands[0]}")" "^$web /run/netns/$container \$"
# Unprivileged, no other namespace can be entered, so no far end is known.
check "which veths have no peer anywhere" \
    "$(answer "${commands[1]}" 'setpriv --reuid=nobody --regid=nogroup --clear-groups')" \
    "^$here veth1a2b \$"
if [[ $(answer "${commands[1]}") == *veth1a2b* ]]; then
    echo "FAIL: veth1a2b has its peer, as root" >&2
    failures=$((failures + 1))
fi
noProcesses=$(answer "${commands[2]}")
check "which namespaces have no processes" "$noProcesses" "(^| )$nothing( |\$)"
if [[ " $(printf '%s' "$noProcesses" | tr '\n' ' ') " == *" $web "* ]]; then
    echo "FAIL: the namespace with a process is listed as having none" >&2
    failures=$((failures + 1))
fi
exit $((failures > 0))

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# linkreport-all's --output and --every as the textfile collector meets
# them, each in user, PID, mount and network namespaces of its own (as
# root, with no nsfs mount of the machine's), so that a run sees a small
# host of the test's making:
#   replace  a reader reads the file in a loop while 200 runs replace it:
#            every read is a whole exposition, the file is mode 0644 and no
#            temporary file is left
#   full     a run on a full tmpfs exits 4, says why, and leaves the old
#            file as it was; so does a run into a missing directory
#   every    --every 1 for 30 rounds: each round a whole exposition, the
#            same descriptors open after the last as after the second, and
#            SIGTERM (or SIGINT) between rounds ends it with status 0
#   limit    --max-links 2 with 5 links in the holder's namespace and 3 in
#            the test's own: 3 counted in every mode, the test's own uncut
#   textfile_output.sh MODE LINKREPORT_ALL
set -euo pipefail
mode=$1
program=$2

skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

if [[ "${INSIDE:-}" != 1 ]]; then
    unshare --user --map-root-user --net --pid --fork --mount --mount-proc true 2>/dev/null ||
        skip "no user namespaces here"
    if [[ $(id -u) -eq 0 && "${DROPPED:-}" != 1 ]]; then
        # As root, first a mount namespace without the machine's nsfs
        # mounts (the runtimes', other users'), which a user namespace
        # could not unmount.
        DROPPED=1 exec unshare --mount --propagation private "$0" "$@"
    fi
    if [[ "${DROPPED:-}" == 1 ]]; then
        nsfs_mounts() {
            awk '{ for (i = 7; i <= NF; i++) if ($i == "-") { if ($(i + 1) == "nsfs") print $5; break } }' \
                /proc/self/mountinfo
        }
        for m in $(nsfs_mounts | sort -r); do umount -l "$(printf %b "$m")" 2>/dev/null || true; done
        [[ -z "$(nsfs_mounts)" ]] || fail "nsfs mounts that would not go: $(nsfs_mounts)"
    fi
    INSIDE=1 exec env -u TMPDIR -u DROPPED unshare --user --map-root-user --net --pid --fork --mount \
        --mount-proc "$0" "$@"
fi

work=$(mktemp -d)
mount -t tmpfs -o size=16m tmpfs "$work"
ip link set lo up
ip link add br0 type bridge
ip link add veth0 type veth peer name veth1
ip link set veth0 master br0
# A second namespace, held by a process, with a veth to this one.
unshare --net sleep 600 &
holder=$!
until [[ $(stat -L -c %i "/proc/$holder/ns/net") != $(stat -L -c %i /proc/self/ns/net) ]]; do
    kill -0 "$holder" || fail "the namespace's holder ended"
    sleep 0.01
done
ip link add vx0 type veth peer name vx1 netns "$holder"
trap 'kill "$holder" 2>/dev/null || true' EXIT

# Runs linkreport-all with arguments $@; fails unless it wrote its report,
# whole (0) or partial (1): in a child PID namespace it cannot tell that it
# saw every process.
report() {
    local status=0
    "$program" "$@" || status=$?
    [[ $status -le 1 ]] || fail "linkreport-all $* exited with status $status"
}

# Whether file $1 holds one whole exposition.
whole() {
    [[ "$(head -c 32 "$1")" == "# HELP linkreport_namespace_info" ]] &&
        [[ "$(tail -n 1 "$1")" =~ ^linkreport_report_complete\ [01]$ ]]
}

case "$mode" in
replace)
    target="$work/linkreport.prom"
    report --prometheus --output "$target"
    whole "$target" || fail "the first run wrote no whole exposition"
    # The reader copies the file as often as it can until told to stop, and
    # checks every copy.
    reads="$work/reads"
    python3 - "$target" "$work/stop" >"$reads" <<'EOF' &
import os, sys
target, stop = sys.argv[1], sys.argv[2]
reads = bad = 0
while not os.path.exists(stop):
    with open(target, "rb") as f:
        text = f.read()
    reads += 1
    lines = text.split(b"\n")
    if not (text.startswith(b"# HELP linkreport_namespace_info") and lines[-1] == b""
            and lines[-2] in (b"linkreport_report_complete 0", b"linkreport_report_complete 1")):
        bad += 1
print(reads, bad)
EOF
    reader=$!
    for _ in $(seq 200); do
        report --prometheus --output "$target"
    done
    touch "$work/stop"
    wait "$reader"
    read -r count bad <"$reads"
    [[ "$bad" == 0 ]] || fail "$bad of $count reads saw a part of the file"
    [[ "$count" -ge 200 ]] || fail "the reader read only $count times"
    [[ "$(stat -c %a "$target")" == 644 ]] || fail "the file is mode $(stat -c %a "$target")"
    leftovers=$(find "$work" -name '.linkreport.prom.*')
    [[ -z "$leftovers" ]] || fail "temporary files are left: $leftovers"
    echo "ok $count reads during 200 replacements, each a whole file"
    ;;
full)
    # Room for two reports, the old and its replacement, and a page more:
    # sized from the report this host gives, which grows with what the
    # inherited mount table shows.
    report --prometheus --output "$work/measure.prom"
    pages=$((($(stat -c %s "$work/measure.prom") * 2 + 4095) / 4096 + 1))
    small="$work/small"
    mkdir "$small"
    mount -t tmpfs -o "size=$((pages * 4))k" tmpfs "$small"
    target="$small/linkreport.prom"
    report --prometheus --output "$target"
    cp "$target" "$work/before"
    # Fill what is left, then free less than a report's worth.
    dd if=/dev/zero of="$small/filler" bs=4k 2>/dev/null || true
    status=0
    "$program" --prometheus --output "$target" 2>"$work/errors" || status=$?
    [[ $status -eq 4 ]] || fail "a run on a full file system exited with status $status"
    [[ "$(cat "$work/errors")" == "linkreport-all: cannot write $target: no space left on device" ]] ||
        fail "standard error: $(cat "$work/errors")"
    cmp -s "$target" "$work/before" || fail "the old file was changed"
    leftovers=$(find "$small" -name '.linkreport.prom.*')
    [[ -z "$leftovers" ]] || fail "temporary files are left: $leftovers"
    # The text report too, and a directory that is not there.
    status=0
    "$program" --output "$target" 2>/dev/null || status=$?
    [[ $status -eq 4 ]] || fail "the text report on a full file system exited with status $status"
    cmp -s "$target" "$work/before" || fail "the old file was changed by the text report"
    status=0
    "$program" --json --output "$work/missing/linkreport.json" 2>"$work/errors" || status=$?
    [[ $status -eq 4 ]] || fail "a run into a missing directory exited with status $status"
    grep -q "^linkreport-all: cannot write $work/missing/linkreport.json: no such file or directory$" \
        "$work/errors" || fail "standard error: $(cat "$work/errors")"
    # Once there is room again, the next run replaces the file.
    rm "$small/filler"
    report --prometheus --output "$target"
    whole "$target" || fail "the run after the space came back wrote no whole exposition"
    echo "ok a full file system and a missing directory leave the old file, with status 4"
    ;;
limit)
    for i in 1 2 3; do
        ip link add "lb$i" type ifb || skip "no ifb links here"
        ip link set "lb$i" netns "$holder"
    done
    ip link add lb9 type ifb
    here=$(stat -L -c %i /proc/self/ns/net)
    there=$(stat -L -c %i "/proc/$holder/ns/net")
    report --prometheus --max-links 2 --output "$work/limit.prom"
    line='linkreport_not_shown{what="link-limit",reason="past the limit of 2 links a namespace"} 3'
    grep -qxF "$line" "$work/limit.prom" || fail "no '$line' in: $(grep not_shown "$work/limit.prom")"
    shown() { grep -c "^linkreport_link_admin_up{netns=\"$1\"," "$work/limit.prom" || true; }
    [[ $(shown "$there") -eq 2 ]] || fail "$(shown "$there") links of the holder's namespace shown"
    mine=$(ip -o link show | wc -l)
    [[ $(shown "$here") -eq $mine && $mine -ge 3 ]] ||
        fail "$(shown "$here") links of the program's own shown, not $mine"
    text="Not shown: 3 links of namespaces other than this program's own, past the limit of 2 links a namespace (--max-links)"
    for mode in "" --check; do
        # --check finds nothing and the report is partial: status 3.
        status=0
        "$program" $mode --max-links 2 --output "$work/limit.txt" || status=$?
        [[ $status -le 3 ]] || fail "linkreport-all $mode exited with status $status"
        grep -qxF "$text" "$work/limit.txt" || fail "no '$text' from linkreport-all $mode"
    done
    report --json --max-links 2 --output "$work/limit.json"
    python3 -c '
import json, sys
entries = [e for e in json.load(open(sys.argv[1]))["notShown"]["reasons"] if e["what"] == "link-limit"]
assert entries == [{"what": "link-limit", "count": 3,
                    "error": "past the limit of 2 links a namespace"}], entries
' "$work/limit.json" || fail "the JSON's notShown has no link-limit entry of 3"
    status=0
    "$program" --max-links -1 2>/dev/null || status=$?
    [[ $status -eq 2 ]] || fail "--max-links -1 exited with status $status, not 2"
    echo "ok --max-links cuts other namespaces alike in every mode, and counts what it cut"
    ;;
every)
    # SIGTERM after 30 rounds, SIGINT after 3.
    for run in TERM:30 INT:3; do
        stop=${run%:*}
        rounds=${run#*:}
        out="$work/rounds-$stop"
        "$program" --prometheus --every 1 >"$out" &
        runner=$!
        descriptors=()
        done=0
        for _ in $(seq 900); do
            done=$(grep -c '^linkreport_report_complete ' "$out" || true)
            if [[ ${#descriptors[@]} -eq 0 && $done -ge 2 ]] ||
                [[ ${#descriptors[@]} -eq 1 && $done -ge $rounds ]]; then
                descriptors+=("$(find "/proc/$runner/fd" -mindepth 1 | wc -l)")
            fi
            [[ ${#descriptors[@]} -eq 2 ]] && break
            sleep 0.1
        done
        [[ ${#descriptors[@]} -eq 2 ]] || fail "only $done rounds in 90 seconds"
        kill -"$stop" "$runner"
        status=0
        wait "$runner" || status=$?
        [[ $status -eq 0 ]] || fail "SIG$stop ended --every with status $status"
        [[ "${descriptors[0]}" == "${descriptors[1]}" ]] ||
            fail "descriptors open: ${descriptors[0]} after round 2, ${descriptors[1]} after round $rounds"
        # Every round's exposition is whole: as many begun as ended, the
        # last one too.
        starts=$(grep -c '^# HELP linkreport_namespace_info ' "$out")
        ends=$(grep -c '^linkreport_report_complete ' "$out")
        [[ $starts -eq $ends ]] || fail "$starts expositions begun, $ends ended"
        [[ "$(tail -n 1 "$out")" =~ ^linkreport_report_complete\ [01]$ ]] ||
            fail "the last round was cut short"
        echo "ok SIG$stop after $ends rounds: status 0, ${descriptors[1]} descriptors open as after round 2"
    done
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac

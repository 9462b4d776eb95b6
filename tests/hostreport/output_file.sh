#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# linkreport-all's --output FILE as root meets it, in network, PID and mount
# namespaces of its own and a directory of the test's:
#   refused  a device, a FIFO, a socket, a directory, and links to them, are
#            refused with one line and status 2 before any namespace is
#            entered; "-" is standard output; a link to a regular file
#            replaces that file and stays a link
#   hostile  links and directories that an unprivileged user (setpriv) made
#            cannot lead the write into a directory the user does not own
#   faults   with strace injecting EIO: a failed fsync leaves the old file
#            and gives status 4; so does a failed final close of standard
#            output
#   output_file.sh MODE LINKREPORT_ALL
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

[[ $(id -u) == 0 ]] || skip "needs root (mknod, chown, setpriv)"
if [[ "${INSIDE:-}" != 1 ]]; then
    INSIDE=1 exec unshare --net --pid --fork --mount --mount-proc --propagation private \
        "$0" "$@"
fi

# LeakSanitizer cannot run under ptrace, so a sanitized binary checks no
# leaks while strace traces it; every untraced run still does.
untraced_leaks=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unprivileged user walks into it.
chmod 755 "$work"
cd "$work"
ip link set lo up

# Runs linkreport-all with $@, its standard error in $work/errors; sets
# $status.
run() {
    status=0
    "$program" "$@" >"$work/out" 2>"$work/errors" || status=$?
}

# Fails unless the last run ended with status $1 and standard error $2.
expect() {
    [[ $status == "$1" && "$(cat "$work/errors")" == "$2" ]] ||
        fail "$case: status $status (not $1), standard error: $(cat "$work/errors") (not $2)"
}

case "$mode" in
refused)
    mkfifo fifo
    mkdir dir
    mknod device c 1 3
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' socket
    ln -s fifo to-fifo
    ln -s "$work/device" to-device
    ln -s dir/ to-dir
    # Name, then the path given.
    cases=(
        "device device" "FIFO fifo" "socket socket" "directory dir"
        "directory-slash dir/" "dot ." "link-to-FIFO to-fifo" "link-to-device to-device"
        "link-to-directory to-dir" "absolute-device $work/device"
    )
    tracer=()
    if command -v strace >/dev/null; then
        tracer=("${untraced_leaks[@]}" strace -f -qq -o "$work/calls" -e trace=setns)
    fi
    for entry in "${cases[@]}"; do
        case=${entry%% *}
        path=${entry#* }
        status=0
        "${tracer[@]}" "$program" --prometheus --output "$path" >"$work/out" 2>"$work/errors" ||
            status=$?
        expect 2 "linkreport-all: $path is not a regular file"
        [[ ! -s "$work/out" ]] || fail "$case: something went to standard output"
        if [[ ${#tracer[@]} -gt 0 ]] && grep -q '^[0-9]* *setns(' "$work/calls"; then
            fail "$case: a namespace was entered before the refusal"
        fi
    done
    [[ -c device && -p fifo && -S socket && -d dir && -L to-fifo ]] ||
        fail "a refused file was changed: $(ls -l)"
    [[ -z "$(find . -name '.*.??????')" ]] || fail "temporary files are left: $(find . -name '.*.??????')"
    # --every ends at once on a refused path, rather than refusing it every
    # round; timeout's 124 says it did not.
    case=every
    status=0
    timeout 60 "$program" --every 1 --output fifo 2>"$work/errors" || status=$?
    expect 2 "linkreport-all: fifo is not a regular file"
    # A name is escaped as the report escapes link names.
    case=escaped
    mkfifo "$(printf 'f\033[2J')"
    run --output "$(printf 'f\033[2J')"
    expect 2 'linkreport-all: f\x1b[2J is not a regular file'
    # "-" is standard output; "./-" a file of that name.
    case=dash
    run --prometheus --output -
    [[ $status -le 1 && ! -e ./- ]] || fail "--output - made a file, or status $status"
    grep -q '^linkreport_report_complete [01]$' "$work/out" || fail "--output - wrote no report"
    run --prometheus --output ./-
    [[ $status -le 1 && -s ./- && ! -s "$work/out" ]] || fail "--output ./- wrote no file"
    # A link to a regular file, absolute or relative, replaces that file.
    case=link
    mkdir real
    echo old >real/linkreport.prom
    ln -s real/linkreport.prom relative.prom
    ln -s "$work/real/linkreport.prom" absolute.prom
    ln -s real/new.prom dangling.prom
    for link in relative.prom absolute.prom dangling.prom; do
        run --prometheus --output "$link"
        [[ $status -le 1 && -L $link ]] || fail "$link: status $status, or no longer a link"
        grep -q '^linkreport_report_complete [01]$' "$link" || fail "$link: no report behind it"
    done
    [[ -z "$(find . -name '.*.??????')" ]] || fail "temporary files are left: $(find . -name '.*.??????')"
    # A missing directory is no refusal: the file cannot be written.
    case=missing
    run --output missing/linkreport.prom
    expect 4 "linkreport-all: cannot write missing/linkreport.prom: no such file or directory"
    echo "ok ${#cases[@]} kinds of file refused with status 2, '-', links and missing directories"
    ;;
hostile)
    command -v setpriv >/dev/null || skip "no setpriv"
    as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
    mkdir root-only home sticky
    chmod 700 root-only
    chmod 1777 sticky
    chown nobody:nogroup home
    as_user ln -s "$work/root-only" home/out
    as_user ln -s ../root-only home/up
    as_user mkdir home/sub
    as_user ln -s "$work/root-only/x.prom" home/x.prom
    as_user ln -s "$work/root-only/x.prom" sticky/x.prom
    as_user ln -s ../root-only/x.prom sticky/up.prom
    mkdir -m 700 sticky/root-only
    as_user ln -s root-only sticky/sibling
    as_user ln -s sub home/mine
    nobody=$(id -u nobody)
    # Name, the path given, and the step refused.
    cases=(
        "link-to-a-root-directory|home/out/x.prom|out (user $nobody) leads to / (user 0)"
        "relative-link-up|home/up/x.prom|up (user $nobody) leads to .. (user 0)"
        "dot-dot-out-of-a-user-directory|home/sub/../../root-only/x.prom|.. (user $nobody) leads to .. (user 0)"
        "link-at-FILE|home/x.prom|x.prom (user $nobody) leads to / (user 0)"
        "link-at-FILE-in-a-sticky-directory|sticky/x.prom|x.prom (user $nobody) leads to / (user 0)"
        "relative-link-at-FILE|sticky/up.prom|up.prom (user $nobody) leads to .. (user 0)"
        "link-to-a-root-sibling|sticky/sibling/x.prom|sibling (user $nobody) leads to root-only (user 0)"
    )
    for entry in "${cases[@]}"; do
        IFS='|' read -r case path step <<<"$entry"
        run --prometheus --output "$path"
        expect 2 "linkreport-all: $path is not safe: $step"
        [[ -z "$(find root-only sticky/root-only -mindepth 1)" ]] ||
            fail "$case: something was made in root's directory"
    done
    # The user's own places stay writable: a directory of the user's, and
    # the user's link to it beside it; and so does a directory of root's in
    # the user's, as /var/lib/prometheus/node-exporter is in Debian.
    mkdir home/node-exporter
    for path in home/sub/x.prom home/mine/y.prom home/node-exporter/z.prom; do
        case=$path
        run --prometheus --output "$path"
        [[ $status -le 1 ]] || fail "$path: status $status: $(cat "$work/errors")"
    done
    [[ -s home/sub/x.prom ]] || fail "the user's directory holds no report"
    echo "ok ${#cases[@]} paths through a user's links and directories refused with status 2"
    ;;
faults)
    command -v strace >/dev/null || skip "no strace (Debian's strace) to inject faults"
    target="$work/linkreport.prom"
    echo old >"$target"
    # The first fsync is the temporary file's, before the rename.
    case=fsync
    status=0
    "${untraced_leaks[@]}" strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=1 \
        "$program" --prometheus --output "$target" 2>"$work/errors" || status=$?
    expect 4 "linkreport-all: cannot write $target: input/output error"
    [[ "$(cat "$target")" == old ]] || fail "a failed fsync still replaced the file"
    [[ -z "$(find . -name '.*.??????')" ]] || fail "temporary files are left: $(find . -name '.*.??????')"
    # Only the close of the descriptors open on $work/out fails: standard
    # output's final close, where a file system says what it could not
    # store.
    for arguments in "--prometheus" "--check" "--version"; do
        case="close $arguments"
        status=0
        # shellcheck disable=SC2086 # one word each
        "${untraced_leaks[@]}" strace -f -qq -o /dev/null -P "$work/out" -e trace=close -e inject=close:error=EIO \
            "$program" $arguments >"$work/out" 2>"$work/errors" || status=$?
        expect 4 "linkreport-all: write error: input/output error"
    done
    echo "ok a failed fsync and a failed final close each give status 4"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac

# SPDX-License-Identifier: MIT
# What the runtime tests share: skipping, a busybox root file system, and
# the pieces of a linkreport-all report they compare.

# ctest's SKIP_RETURN_CODE.
skip() {
    echo "SKIPPED: $*"
    exit 77
}

fail() {
    echo "FAILED: $*" >&2
    [[ -n "${report_file:-}" && -f "$report_file" ]] && cat "$report_file" >&2
    exit 1
}

# A root file system of busybox-static and its applets, in directory $1.
busybox_root() {
    local root=$1
    mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/etc" "$root/tmp"
    cp /bin/busybox "$root/bin/busybox"
    local applet
    for applet in sh sleep cat ls ps ip hostname mkdir echo; do
        ln -sf busybox "$root/bin/$applet"
    done
}

# The network namespace inode of process $1.
netns_of() {
    stat -L -c %i "/proc/$1/ns/net"
}

# The section of namespace inode $1 in report file $2: its header and
# everything up to the next header.
section_of() {
    awk -v inode="$1" '
        /^Network namespace / { inside = ($3 == inode "," || $3 == inode ":") }
        inside' "$2"
}

# The owner lines of namespace inode $1 in report file $2, in order.
owners_of() {
    section_of "$1" "$2" | awk 'NR > 1 && /^  [^ ]/ { print; next } NR > 1 { exit }'
}

# Fails unless the owner lines of namespace $1 are exactly the rest of the
# arguments, in order.
expect_owners() {
    local inode=$1
    shift
    local expected got
    expected=$(printf '%s\n' "$@")
    got=$(owners_of "$inode" "$report_file")
    [[ "$got" == "$expected" ]] ||
        fail "owners of namespace $inode: expected
$expected
got
$got"
}

# Fails unless the report holds the consecutive lines given.
expect_lines() {
    local wanted
    wanted=$(printf '%s\n' "$@")
    grep -qzF -- "$wanted" "$report_file" || fail "no lines
$wanted"
}

# The cgroup $1 of each hierarchy that does not exist yet, which a runtime
# about to start would make and leave behind: added to absent_cgroups.
absent_cgroups=()
note_absent_cgroups() {
    local hierarchy
    for hierarchy in /sys/fs/cgroup/*/; do
        [[ -f "${hierarchy}cgroup.procs" && ! -e "$hierarchy$1" ]] && absent_cgroups+=("$hierarchy$1")
    done
    return 0
}

# Removes those once the runtime is gone, with the empty cgroups the
# runtime left beneath them; one still in use stays.
remove_absent_cgroups() {
    local dir
    for dir in "${absent_cgroups[@]}"; do
        [[ -d $dir ]] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    return 0
}

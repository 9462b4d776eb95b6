#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian package into a scratch root with dpkg --root, enables
# its timer as `systemctl enable` does (a link in timers.target.wants), and
# checks that dpkg -r, and dpkg -P after a second install, leave no link to
# a unit that is gone; also that the package ships docs/prometheus.md,
# which its manual page points to, and enables nothing itself.
#   package_removal.sh DEB TOP
set -euo pipefail
deb=$(realpath "${1:?usage: package_removal.sh DEB TOP}")
top=$(cd "${2:?usage: package_removal.sh DEB TOP}" && pwd)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[[ $(id -u) -eq 0 ]] || { echo "SKIP: dpkg --root needs root" >&2; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc/systemd/system"
touch "$root/var/lib/dpkg/status"
# The maintainer scripts run outside the root, told where it is by DPKG_ROOT.
dpkg_root() {
    dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-not-root "$@" >/dev/null
}
links() {
    find "$root/etc/systemd/system" -type l -printf '%P -> %l\n' | sort
}
enable_timer() {
    mkdir -p "$root/etc/systemd/system/timers.target.wants"
    ln -s /lib/systemd/system/linkreport-all-textfile.timer \
        "$root/etc/systemd/system/timers.target.wants/linkreport-all-textfile.timer"
}

dpkg_root -i "$deb"
[[ -z "$(links)" ]] || fail "installing enables units: $(links)"
gzip -dc "$root/usr/share/doc/linkreport/prometheus.md.gz" | cmp -s - "$top/docs/prometheus.md" ||
    fail "the package does not ship docs/prometheus.md as /usr/share/doc/linkreport/prometheus.md.gz"
grep -q 'usr/share/doc/linkreport/prometheus.md.gz' "$top/docs/linkreport-all.1" ||
    fail "the manual page does not point to the installed prometheus.md.gz"
enable_timer
dpkg_root -r linkreport
[[ -z "$(links)" ]] || fail "dpkg -r leaves $(links)"
[[ ! -e "$root/lib/systemd/system/linkreport-all-textfile.timer" ]] || fail "dpkg -r leaves the timer"
dpkg_root -i "$deb"
enable_timer
dpkg_root -P linkreport
[[ -z "$(links)" ]] || fail "dpkg -P leaves $(links)"
echo "ok $(basename "$deb"): ships prometheus.md; enables nothing; dpkg -r and -P leave no enable link"

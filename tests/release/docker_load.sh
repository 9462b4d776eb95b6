#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's line that puts the release image into Docker (skopeo
# copy oci-archive:dist/... docker-daemon:...), word for word from
# README.md, against a dockerd of the test's own; then checks that the
# image runs linkreport-all, and linkreport with --entrypoint. dockerd runs
# in mount and network namespaces of its own, with a /run of its own (so
# the default socket is its) and its data, state and pid file in a scratch
# directory; it is stopped by its PID. None is started where a dockerd
# already runs.
#   docker_load.sh TOP VERSION
# Exit status 77: it cannot run here (the reason is printed).
set -euo pipefail
top=$(cd "${1:?usage: docker_load.sh TOP VERSION}" && pwd)
version=${2:?usage: docker_load.sh TOP VERSION}

skip() {
    echo "SKIP: $*" >&2
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [[ "${LINKREPORT_DOCKER_LOAD_INSIDE:-}" != 1 ]]; then
    [[ $(id -u) -eq 0 ]] || skip "dockerd needs root"
    [[ -x /usr/sbin/dockerd && -x /usr/bin/docker ]] || skip "docker.io is not installed"
    command -v skopeo >/dev/null || skip "skopeo is not installed"
    running=$(pgrep -x dockerd | paste -sd' ' || true)
    [[ -z $running ]] || skip "a dockerd runs here (pid $running): none is started beside it"
    [[ -f "$top/dist/linkreport-$version-oci.tar" ]] || fail "no dist/linkreport-$version-oci.tar"
    work=$(mktemp -d)
    parent=lrk$$
    trap 'set +e; rmdir /sys/fs/cgroup/*/$parent 2>/dev/null; rm -rf "$work"' EXIT
    status=0
    LINKREPORT_DOCKER_LOAD_INSIDE=1 WORK=$work PARENT=$parent \
        unshare --mount --net --propagation private "$0" "$top" "$version" || status=$?
    exit "$status"
fi

mount -t tmpfs -o mode=0755 none /run
ip link set lo up
/usr/sbin/dockerd --host unix:///run/docker.sock --data-root "$WORK/data" --exec-root "$WORK/exec" \
    --pidfile "$WORK/dockerd.pid" --storage-driver vfs --iptables=false --bridge none \
    --cgroup-parent "/$PARENT" >"$WORK/dockerd.log" 2>&1 &
dockerd=$!
stop() {
    set +e
    kill "$dockerd" 2>/dev/null
    for _ in $(seq 300); do kill -0 "$dockerd" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$dockerd" 2>/dev/null
    wait "$dockerd" 2>/dev/null
}
trap stop EXIT
until docker version >/dev/null 2>&1; do
    kill -0 "$dockerd" 2>/dev/null || skip "dockerd does not start here: $(tail -n 3 "$WORK/dockerd.log")"
    sleep 0.1
done

# The README's line, word for word, from the top of the tree as it says.
line=$(grep -m1 '^skopeo copy oci-archive:dist/' "$top/README.md") || fail "README.md has no skopeo copy line"
[[ $line == *"linkreport-$version-oci.tar docker-daemon:linkreport:$version" ]] ||
    fail "the README's line is for another version: $line"
(cd "$top" && eval "$line") >"$WORK/copy.log" 2>&1 || fail "$line: $(tail -n 5 "$WORK/copy.log")"
echo "ok $line"

entrypoint=$(docker image inspect -f '{{json .Config.Entrypoint}}' "linkreport:$version")
[[ $entrypoint == '["/linkreport-all"]' ]] || fail "the image's entry point is $entrypoint"
got=$(docker run --rm --network none "linkreport:$version" --version) || fail "docker run exits $?"
[[ $got == "linkreport-all $version" ]] || fail "docker run linkreport:$version --version says: $got"
got=$(docker run --rm --network none --entrypoint /linkreport "linkreport:$version") ||
    fail "docker run --entrypoint /linkreport exits $?"
[[ $got == "lo   65536 "* ]] || fail "linkreport in a container of no network says: $got"
echo "ok docker run linkreport:$version runs linkreport-all; --entrypoint /linkreport runs linkreport"

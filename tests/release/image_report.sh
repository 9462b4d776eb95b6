#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the release image archive: an index of one linux/amd64 and one
# linux/arm64 manifest, each with a config whose entry point is
# /linkreport-all, the host view, and a single layer that holds exactly
# /PROGRAM for each program, byte for byte the loose release program of that
# architecture. Then runs the image as a user would, with podman in a
# namespace this test made: its entry point is linkreport-all, and with
# --entrypoint /linkreport its report is the loose amd64 program's run in
# the same namespace.
#   image_report.sh ARCHIVE DIST_DIR VERSION PROGRAM...
# Exit status 77: the contents are right but podman cannot run containers
# on this machine (the reason is printed).
set -uo pipefail
archive=$(realpath "${1:?usage: image_report.sh ARCHIVE DIST_DIR VERSION PROGRAM...}")
dist=${2:?usage: image_report.sh ARCHIVE DIST_DIR VERSION PROGRAM...}
version=${3:?usage: image_report.sh ARCHIVE DIST_DIR VERSION PROGRAM...}
shift 3
programs=("$@")
# shellcheck source=tests/release/namespace.sh
. "$(dirname "$0")/namespace.sh"

scratch=$(mktemp -d)
cleanup() {
    [[ -n "$namespace" ]] && ip netns delete "$namespace" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

index=$(skopeo inspect --raw "oci-archive:$archive") || fail "skopeo cannot read $archive"
platforms=$(jq -r '[.manifests[].platform | "\(.os)/\(.architecture)"] | sort | join(" ")' <<<"$index")
[[ "$platforms" == "linux/amd64 linux/arm64" ]] || fail "the index is for '$platforms'"
echo "ok index for $platforms"

mapfile -t expected_files < <(printf '%s\n' "${programs[@]}" | LC_ALL=C sort)
for arch in amd64 arm64; do
    copy="$scratch/$arch"
    skopeo copy --quiet --override-arch "$arch" --override-os linux \
        "oci-archive:$archive" "dir:$copy" || fail "skopeo cannot copy the $arch image"
    manifest="$copy/manifest.json"
    config="$copy/$(jq -r '.config.digest | sub("^sha256:"; "")' "$manifest")"
    summary=$(jq -c '[.os, .architecture, .config.Entrypoint]' "$config")
    [[ "$summary" == "[\"linux\",\"$arch\",[\"/linkreport-all\"]]" ]] ||
        fail "the $arch config is $summary"
    [[ $(jq '.layers | length' "$manifest") -eq 1 ]] || fail "the $arch image has more than one layer"
    layer="$copy/$(jq -r '.layers[0].digest | sub("^sha256:"; "")' "$manifest")"
    mkdir "$copy/root"
    tar -xmf "$layer" -C "$copy/root" || fail "the $arch layer is not a tar archive"
    mapfile -t files < <(cd "$copy/root" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)
    [[ "${files[*]}" == "${expected_files[*]}" ]] ||
        fail "the $arch layer holds '${files[*]}', not '${expected_files[*]}'"
    for program in "${programs[@]}"; do
        cmp -s "$copy/root/$program" "$dist/$program-$version-linux-$arch" ||
            fail "/$program in the $arch image is not $program-$version-linux-$arch"
        [[ -x "$copy/root/$program" ]] || fail "/$program in the $arch image is not executable"
    done
    echo "ok $arch image: entry point /linkreport-all, layer of ${programs[*]} only"
done

make_namespace || exit
native="$dist/linkreport-$version-linux-amd64"
ip netns exec "$namespace" env -i "$native" >"$scratch/expected" || fail "$native exits with status $?"

# podman keeps what it imports in a store of its own, removed at the end.
store=(--root "$scratch/store" --runroot "$scratch/run" --storage-driver vfs)
run_image() {
    podman "${store[@]}" run --rm "$@" --network "ns:/run/netns/$namespace" \
        --entrypoint /linkreport "oci-archive:$archive" >"$scratch/actual" 2>"$scratch/stderr"
}
run_image
status=$?
# podman raises the open-file and process limits of a container above the
# caller's, which needs CAP_SYS_RESOURCE; a CI runner inside a container may
# not have it, and one process with a socket needs no more. crun says
# "setrlimit", runc "error setting rlimit".
limits=()
if [[ $status -ne 0 ]] && grep -q rlimit "$scratch/stderr"; then
    limits=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024)
    run_image "${limits[@]}"
    status=$?
fi
version_line=
if [[ $status -eq 0 ]]; then
    version_line=$(podman "${store[@]}" run --rm --network none ${limits[@]+"${limits[@]}"} \
        "oci-archive:$archive" --version 2>>"$scratch/stderr")
fi
podman "${store[@]}" rmi --all --force >/dev/null 2>&1
if [[ $status -ne 0 ]]; then
    reason=$(grep -E 'Error' "$scratch/stderr" | tail -n 1)
    if grep -Eq 'cgroup|setrlimit|not supported|permission denied' "$scratch/stderr"; then
        echo "SKIP: podman cannot run containers here: $reason" >&2
        exit 77
    fi
    fail "podman run exits with status $status: $(cat "$scratch/stderr")"
fi
[[ $version_line == "linkreport-all $version" ]] ||
    fail "podman run IMAGE --version says '$version_line', not linkreport-all's"
echo "ok podman run IMAGE runs linkreport-all"
compare "podman run --network ns:/run/netns/NAME --entrypoint /linkreport" "$scratch/expected" "$scratch/actual"
[[ $failures -eq 0 ]]

// SPDX-License-Identifier: MIT
// The texts the census reads, parsed as pure functions of their bytes:
// /proc/PID/cgroup, /proc/PID/stat, conmon's command line, and the
// runtimes' files. Every input is untrusted; every function returns nothing
// for a text it cannot read, and never throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "owners/owner.h"

namespace linkreport::owners {

// Where a cgroup line puts an owner.
struct CgroupPlace {
    // The line's hierarchy: "" for the unified (v2) one, else its
    // controllers as the line lists them ("cpu,cpuacct", "name=systemd").
    std::string hierarchy{};
    // The path from the hierarchy's root down to the owner's own directory:
    // the innermost component that names it (a pod's container, if any).
    std::string directory{};

    // NOLINTNEXTLINE(modernize-use-nullptr): see .clang-tidy
    friend auto operator<=>(const CgroupPlace&, const CgroupPlace&) = default;
};

// One owner named by a cgroup path.
struct CgroupOwner {
    // The container's runtime, or lxc or machine; podmanPod or
    // kubernetesPod when the path names a pod and no container in it.
    Owner::Kind kind = Owner::Kind::docker;
    // The container ID (64 lower-case hex), or the LXC or machine name; ""
    // for a pod alone.
    std::string id{};
    // The Podman pod ID, or the Kubernetes pod UID with "-" restored; ""
    // outside a pod.
    std::string pod{};
    // Every line's place for it, in line order. Not part of what the owner
    // is: owners compare by kind, id and pod alone.
    std::vector<CgroupPlace> places{};

    friend bool operator==(const CgroupOwner& left, const CgroupOwner& right) {
        return left.kind == right.kind && left.id == right.id && left.pod == right.pod;
    }
};
// One line of a cgroup file, HIERARCHY-ID:CONTROLLERS:PATH.
struct CgroupLine {
    unsigned id = 0;
    // Up to and with the second ':'.
    std::string_view head;
    std::string_view controllers;
    std::string_view path;
};

// The lines of a cgroup file as the kernel writes them: each path absolute,
// hierarchies in strictly falling ID order. None for a text that is not so
// shaped, since a newline in a cgroup name can forge a line.
std::optional<std::vector<CgroupLine>> cgroupLines(std::string_view text);

// The components of a path, empty ones left out.
std::vector<std::string_view> pathComponents(std::string_view path);

// The owners a /proc/PID/cgroup text names: every line is read (a v1
// controller line may name a container that the v2 line does not), and on
// each path only the outermost match counts, since a container can create
// cgroups of any name beneath its own. A runtime's monitor process
// (libpod-conmon-ID, crio-conmon-ID, lxc.monitor.NAME) has no owner.
// Distinct owners in line order, each with the places of every line that
// names it; nothing at all for a text that is not
// shaped as the kernel writes it, since a newline in a cgroup name can
// forge a line.
std::vector<CgroupOwner> parseCgroup(std::string_view text);

// The parent PID from a /proc/PID/stat text whose PID field is `pid`.
std::optional<pid_t> parseParentPid(std::string_view stat, pid_t pid);

// Whether a /proc/PID/status text gives root for the real, effective, saved
// and file system UIDs alike. A process can make its /proc directory
// root's (PR_SET_DUMPABLE), but not these.
bool runsAsRoot(std::string_view status);

// The start time, in clock ticks after boot, from the same text.
std::optional<std::uint64_t> parseStartTicks(std::string_view stat, pid_t pid);

// The boot time in seconds since the epoch: btime of /proc/stat.
std::optional<std::int64_t> parseBootTime(std::string_view procStat);

// The PID a runtime's pidfile holds: decimal, one line.
std::optional<pid_t> parsePidFile(std::string_view text);

// Seconds since the epoch of an RFC 3339 time as Go writes it
// ("2027-01-02T01:11:12.123456789Z"), the fraction dropped.
std::optional<std::int64_t> parseTimestamp(std::string_view text);

// The -n NAME of a conmon command line (NUL-separated arguments) whose -c
// names container `id`.
std::optional<std::string> parseConmonName(std::string_view cmdline, std::string_view id);

// A Kubernetes pod's namespace and name.
struct PodName {
    std::string podNamespace{};
    std::string name{};
    // The UID the source states, or "" where it states none.
    std::string uid{};

    friend bool operator==(const PodName&, const PodName&) = default;
};

// A kubelet log directory name, NAMESPACE_NAME_UID.
std::optional<PodName> parsePodLogDirectory(std::string_view entry);

// What Docker's config.v2.json records of a container.
struct DockerConfig {
    // Name, less the leading "/".
    std::string name{};
    // State.Pid, where positive: the container's first process.
    std::optional<pid_t> pid{};
    // State.StartedAt, in seconds since the epoch.
    std::optional<std::int64_t> startedAt{};
    // NetworkSettings.SandboxKey: where the container's network namespace
    // is mounted.
    std::string sandboxKey{};

    friend bool operator==(const DockerConfig&, const DockerConfig&) = default;
};

// The JSON readers below take their text by value and overwrite it; each
// keeps the last of a member given twice.

// Docker's config.v2.json of container `id`, where it has a name.
std::optional<DockerConfig> parseDockerConfig(std::string json, std::string_view id);

// Podman's overlay-containers/containers.json: each container ID with its
// first name.
std::vector<std::pair<std::string, std::string>> parsePodmanNames(std::string json);

// The pod of a container from the annotations of its OCI config.json, as
// containerd's bundle (io.kubernetes.cri.sandbox-*) or CRI-O's userdata
// (io.kubernetes.pod.*) holds them.
std::optional<PodName> parseBundlePod(std::string json);

// A CNI cache file (/var/lib/cni/results/*): the sandbox container it was
// made for and the pod in its K8S_POD_* arguments.
struct CniPod {
    std::string containerId{};
    PodName pod{};

    friend bool operator==(const CniPod&, const CniPod&) = default;
};
std::optional<CniPod> parseCniResult(std::string json);

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// The texts the census reads, parsed as pure functions of their bytes:
// /proc/PID/cgroup, /proc/PID/stat, conmon's command line, and the
// runtimes' files. Every input is untrusted; every function returns nothing
// for a text it cannot read, and never throws.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "owners/owner.h"

namespace linkreport::owners {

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

    // NOLINTNEXTLINE(modernize-use-nullptr): see .clang-tidy
    friend auto operator<=>(const CgroupOwner&, const CgroupOwner&) = default;
};

// The owners a /proc/PID/cgroup text names: every line is read (a v1
// controller line may name a container that the v2 line does not), and on
// each path only the outermost match counts, since a container can create
// cgroups of any name beneath its own. A runtime's monitor process
// (libpod-conmon-ID, crio-conmon-ID, lxc.monitor.NAME) has no owner.
// Distinct owners in line order; nothing at all for a text that is not
// shaped as the kernel writes it, since a newline in a cgroup name can
// forge a line.
std::vector<CgroupOwner> parseCgroup(std::string_view text);

// The parent PID from a /proc/PID/stat text whose PID field is `pid`.
std::optional<pid_t> parseParentPid(std::string_view stat, pid_t pid);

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

// Docker's config.v2.json of container `id`: its Name, less the leading "/".
std::optional<std::string> parseDockerName(std::string_view json, std::string_view id);

// Podman's overlay-containers/containers.json: each container ID with its
// first name.
std::vector<std::pair<std::string, std::string>> parsePodmanNames(std::string_view json);

// The pod of a container from the annotations of its OCI config.json, as
// containerd's bundle (io.kubernetes.cri.sandbox-*) or CRI-O's userdata
// (io.kubernetes.pod.*) holds them.
std::optional<PodName> parseBundlePod(std::string_view json);

// A CNI cache file (/var/lib/cni/results/*): the sandbox container it was
// made for and the pod in its K8S_POD_* arguments.
struct CniPod {
    std::string containerId{};
    PodName pod{};

    friend bool operator==(const CniPod&, const CniPod&) = default;
};
std::optional<CniPod> parseCniResult(std::string_view json);

}  // namespace linkreport::owners

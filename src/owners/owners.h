// SPDX-License-Identifier: MIT
// The containers, pods and machines behind processes, found from the
// kernel's cgroup paths (/proc/PID/cgroup) and named from the runtimes' own
// files on disk. No daemon is asked. Knows /proc and those files, and
// nothing of namespaces or of the report.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "owners/owner.h"
#include "owners/parse.h"

namespace linkreport::owners {

// Where the runtimes' files and /proc are read: ROOT/proc,
// ROOT/var/lib/docker and so on. Tests point it at a tree of their own.
struct RuntimePaths {
    std::string root = "/";
};

// Collects the owners of processes grouped by a caller's key (a namespace
// inode, say). Every text it returns was written by a runtime or a
// container and is untrusted: the caller escapes it before showing it.
// Every file is read at most once per census, and a missing, unreadable,
// oversized or malformed file only leaves a name unknown.
class OwnerCensus {
public:
    explicit OwnerCensus(RuntimePaths paths = {});

    // Reads the cgroup file of one process. `procDirectory` is an open
    // descriptor of /proc/PID (O_PATH or O_RDONLY|O_DIRECTORY), used only
    // during the call. A process that is gone adds nothing.
    void addProcess(int procDirectory, pid_t pid, std::uint64_t key);

    // The distinct owners of the processes added under `key`: pods first,
    // then containers and machines, each group in name order (ID where no
    // name was found), with names read from the runtimes' files.
    std::vector<Owner> ownersOf(std::uint64_t key);

private:
    std::string nameOf(const Owner& container);
    std::optional<PodName> kubernetesPod(const std::string& uid);
    std::optional<PodName> loggedPod(const std::string& uid);
    std::optional<PodName> annotatedPod(const std::string& uid);
    std::optional<PodName> cachedPod(const std::string& uid);
    std::optional<std::string> conmonName(const std::string& id);
    std::string path(const char* relative) const;

    RuntimePaths paths_;
    std::string cgroupText_;
    std::map<std::uint64_t, std::set<CgroupOwner>> owners_;
    // The lowest PID seen in each Podman or CRI-O container: its first
    // process, whose parent is the container's conmon.
    std::map<std::string, pid_t> firstProcess_;
    // The container IDs seen in each Kubernetes pod, to find the pod's
    // files by.
    std::map<std::string, std::set<std::pair<Owner::Kind, std::string>>> podContainers_;

    std::map<std::string, std::string> containerNames_;
    std::map<std::string, std::optional<PodName>> pods_;
    std::optional<std::map<std::string, std::string>> podmanNames_;
    std::optional<std::map<std::string, PodName>> podLogDirectories_;
    std::optional<std::vector<CniPod>> cniResults_;
};

}  // namespace linkreport::owners

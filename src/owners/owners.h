// SPDX-License-Identifier: MIT
// The containers, pods and machines behind processes, found from the
// kernel's cgroup paths (/proc/PID/cgroup) and named from the runtimes' own
// files on disk. No daemon is asked. Knows /proc and those files, and
// nothing of namespaces or of the report: where the initial cgroup
// namespace's reading is needed, the caller supplies it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "owners/owner.h"
#include "owners/parse.h"

namespace linkreport::owners {

class CgroupTrust;

// Where the runtimes' files and the cgroup hierarchies are read
// (ROOT/var/lib/docker, ROOT/sys/fs/cgroup and so on), and /proc. Tests
// point them at a tree of their own.
struct RuntimePaths {
    std::string root = "/";
    // The processes are this program's own, even where root is another's.
    std::string proc = "/proc";
    // Asked, only in a cgroup namespace of its own, for this process's
    // cgroup file as the initial cgroup namespace reads it: 0 or the errno.
    // Entering that namespace is the caller's (netns/cgroup_view.h); none
    // given is ESRCH.
    std::function<int(std::string&)> initialCgroupView{};
};

// All the runtime files of one census may cost this many bytes: past it,
// owners go unnamed.
inline constexpr std::size_t runtimeFileBudget = std::size_t{64} * 1024 * 1024;

// The owners shown without the name the runtimes' files give them, and
// why; each owner is counted once, under its first reason.
struct UnnamedOwners {
    // Whose cgroups could not be verified as root's, by errno.
    std::map<int, std::size_t> unverified{};
    // Whose runtime files could not be read, by errno.
    std::map<int, std::size_t> unreadable{};
    // Whose files lay past runtimeFileBudget.
    std::size_t pastBudget = 0;

    bool empty() const { return unverified.empty() && unreadable.empty() && pastBudget == 0; }
    friend bool operator==(const UnnamedOwners&, const UnnamedOwners&) = default;
};

// Collects the owners of processes grouped by their network namespace's
// inode. Every text it returns was written by a runtime or a container and
// is untrusted: the caller escapes it before showing it. Every file is read
// at most once per census, and a missing, unreadable, oversized or
// malformed file only leaves a name unknown.
//
// Trust is decided here, once. An owner is named from root's stores only
// when its cgroup is root's (see cgroup_trust.h); in a user's subtree it is
// that user's, shown by ID. A Docker or Podman container is named only
// when the runtime's own record puts it in the namespace: its first process
// (started no later than the runtime says the container started) is there,
// or the namespace is mounted at its sandbox key.
class OwnerCensus {
public:
    explicit OwnerCensus(RuntimePaths paths = {});

    OwnerCensus(const OwnerCensus&) = delete;
    OwnerCensus& operator=(const OwnerCensus&) = delete;
    ~OwnerCensus();

    // Reads the cgroup file of one process, whose network namespace has
    // inode `key`. `procDirectory` is an open descriptor of /proc/PID
    // (O_PATH or O_RDONLY|O_DIRECTORY), used only during the call. A
    // process that is gone adds nothing.
    void addProcess(int procDirectory, pid_t pid, std::uint64_t key);

    // The distinct owners of the processes added under `key`: pods first,
    // then containers and machines, each group in name order (ID where no
    // name was found), with names read from the runtimes' files.
    std::vector<Owner> ownersOf(std::uint64_t key);

    // The owners that ownersOf has shown so far without their name.
    const UnnamedOwners& unnamed() const { return unnamed_; }

    // What is left of runtimeFileBudget.
    std::size_t budgetLeft() const { return budget_; }

private:
    // What lookups of one owner's files ran into.
    struct Misses {
        int unreadable = 0;
        bool pastBudget = false;
        // A user other than root who could have written a file read, or a
        // directory on its way: the owner is then that user's.
        std::optional<uid_t> writer{};
    };
    // An owner as one process's cgroup places it, with the verdict on them.
    struct Sighting {
        Owner::Kind kind;
        std::string id;
        std::string pod;
        std::optional<uid_t> user;
        int unverified;

        // NOLINTNEXTLINE(modernize-use-nullptr): see .clang-tidy
        friend auto operator<=>(const Sighting&, const Sighting&) = default;
    };

    int readRuntimeFile(const std::string& relative, std::size_t cap, std::string& out,
                        Misses& misses, struct stat* status = nullptr);
    // openRootsBeneath or openRootsDirectoryBeneath, beneath the root.
    using Opener = base::Opened (*)(int, std::string_view, std::optional<uid_t>&);
    base::Opened openRuntime(Opener open, std::string_view relative, Misses& misses);
    void count(const Owner& owner, const Misses& misses);
    std::string nameOf(const Owner& container, Misses& misses);
    bool confirmed(const Owner& container, std::uint64_t key, Misses& misses);
    void nameContainer(Owner& container, bool named, std::uint64_t key);
    void countUnverified(const Owner& owner, int error);
    bool startedBy(pid_t pid, std::int64_t startedAt);
    std::optional<PodName> kubernetesPod(const std::string& uid, Misses& misses);
    std::optional<PodName> loggedPod(const std::string& uid, Misses& misses);
    std::optional<PodName> annotatedPod(const std::string& uid, Misses& misses);
    std::optional<PodName> cachedPod(const std::string& uid, Misses& misses);
    std::optional<std::string> conmonName(Owner::Kind kind, const std::string& id);
    std::optional<std::string> runtimesConmonName(Owner::Kind kind, const std::string& id,
                                                  pid_t child);

    RuntimePaths paths_;
    // The directory paths_.root names, opened once: the runtimes' files
    // are looked up beneath it.
    base::Opened root_;
    std::unique_ptr<CgroupTrust> trust_;
    std::string cgroupText_;
    std::map<std::uint64_t, std::set<Sighting>> owners_;
    // The network namespace each process was seen in.
    std::map<pid_t, std::uint64_t> namespaceOf_;
    // The PIDs seen in each Podman or CRI-O container of root's, one of
    // them the container's init, whose parent is the runtime's conmon.
    std::map<std::string, std::set<pid_t>> containerProcesses_;
    // The container IDs seen in each Kubernetes pod, to find the pod's
    // files by.
    std::map<std::string, std::set<std::pair<Owner::Kind, std::string>>> podContainers_;

    // By kind and ID: the runtimes' IDs are theirs alone.
    std::map<std::pair<Owner::Kind, std::string>, std::pair<std::string, Misses>> containerNames_;
    std::map<std::string, std::pair<std::optional<PodName>, Misses>> pods_;
    std::map<std::string, std::optional<DockerConfig>> dockerConfigs_;
    std::optional<std::map<std::string, std::string>> podmanNames_;
    Misses podmanStoreMisses_;
    // By UID; none for a UID that two directories claim.
    std::optional<std::map<std::string, std::optional<PodName>>> podLogDirectories_;
    Misses podLogMisses_;
    std::optional<std::vector<std::string>> cniResults_;
    std::optional<std::int64_t> bootTime_;
    std::size_t budget_ = runtimeFileBudget;
    UnnamedOwners unnamed_;
    std::set<std::pair<Owner::Kind, std::string>> counted_;
};

}  // namespace linkreport::owners

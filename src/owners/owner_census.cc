// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "owners/cgroup_trust.h"
#include "owners/files.h"
#include "owners/owners.h"

namespace linkreport::owners {

namespace {

// pid, comm of at most 16 bytes and fifty-odd numbers.
constexpr std::size_t statCap = std::size_t{4} * 1024;
// conmon's command line is about 3 KiB; its -c and -n come first.
constexpr std::size_t cmdlineCap = std::size_t{64} * 1024;
// /proc/stat has a line per CPU.
constexpr std::size_t procStatCap = std::size_t{1} * 1024 * 1024;
// A pidfile holds one number.
constexpr std::size_t pidFileCap = 64;
// The runtime records a container's start once its first process runs,
// and boot time is known to the second.
constexpr std::int64_t startSlack = 2;

// A file that is not there names nothing; any other failure is worth a
// mention.
bool missing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

std::string sortKey(const Owner& owner) {
    if (owner.kind == Owner::Kind::kubernetesPod) {
        return owner.name.empty() ? owner.uid : owner.podNamespace + "/" + owner.name;
    }
    return owner.name.empty() ? owner.id : owner.name;
}

// What tells an owner apart from others of its kind.
const std::string& identity(const Owner& owner) {
    return !owner.id.empty() ? owner.id : !owner.uid.empty() ? owner.uid : owner.name;
}

}  // namespace

OwnerCensus::OwnerCensus(RuntimePaths paths) : paths_(std::move(paths)) {
    if (!paths_.root.ends_with('/')) {
        paths_.root.push_back('/');
    }
    if (!paths_.proc.ends_with('/')) {
        paths_.proc.push_back('/');
    }
    root_ = base::openAt(AT_FDCWD, paths_.root.c_str(), O_PATH | O_DIRECTORY);
    trust_ = std::make_unique<CgroupTrust>(paths_.proc, paths_.initialCgroupView);
}

OwnerCensus::~OwnerCensus() = default;

int OwnerCensus::readRuntimeFile(const std::string& relative, std::size_t cap, std::string& out,
                                 Misses& misses, struct stat* status) {
    std::optional<uid_t> writer;
    const int error = root_.fd ? readRootsFileBeneath(root_.fd.get(), relative, cap, out, writer,
                                                      &budget_, status)
                               : root_.error;
    if (writer) {
        misses.writer = misses.writer.value_or(*writer);
    } else if (error == ENOBUFS) {
        misses.pastBudget = true;
    } else if (error != 0 && !missing(error) && misses.unreadable == 0) {
        misses.unreadable = error;
    }
    return error;
}

base::Opened OwnerCensus::openRuntime(Opener open, std::string_view relative, Misses& misses) {
    if (!root_.fd) {
        return {base::UniqueFd(), root_.error};
    }
    std::optional<uid_t> writer;
    base::Opened opened = open(root_.fd.get(), relative, writer);
    if (writer) {
        misses.writer = misses.writer.value_or(*writer);
    }
    return opened;
}

void OwnerCensus::count(const Owner& owner, const Misses& misses) {
    if (!misses.pastBudget && misses.unreadable == 0) {
        return;
    }
    if (!counted_.emplace(owner.kind, identity(owner)).second) {
        return;
    }
    if (misses.pastBudget) {
        ++unnamed_.pastBudget;
    } else {
        ++unnamed_.unreadable[misses.unreadable];
    }
}

void OwnerCensus::addProcess(int procDirectory, pid_t pid, std::uint64_t key) {
    if (!readProcFileAt(procDirectory, "cgroup", cgroupCap, cgroupText_)) {
        return;
    }
    trust_->makeAbsolute(cgroupText_);
    namespaceOf_.emplace(pid, key);
    for (auto& owner : parseCgroup(cgroupText_)) {
        CgroupVerdict verdict;
        for (const CgroupPlace& place : owner.places) {
            verdict = combined(verdict, trust_->verdictOf(place));
        }
        const bool roots = !verdict.user && verdict.unverified == 0;
        if (roots && (owner.kind == Owner::Kind::podman || owner.kind == Owner::Kind::crio)) {
            containerProcesses_[owner.id].insert(pid);
        }
        if (roots && !owner.pod.empty() && owner.kind != Owner::Kind::podman &&
            owner.kind != Owner::Kind::podmanPod && !owner.id.empty()) {
            podContainers_[owner.pod].emplace(owner.kind, owner.id);
        }
        owners_[key].insert(Sighting{owner.kind, std::move(owner.id), std::move(owner.pod),
                                     verdict.user, verdict.unverified});
    }
}

// The parent of the lowest PID proves nothing once PIDs wrap: a process in
// the container can fork until a child of its fake conmon has one. The
// runtime's conmon is root's and outside the container's cgroup, where
// nothing in the container can put a process, and the parent of the
// container's init.
std::optional<std::string> OwnerCensus::conmonName(Owner::Kind kind, const std::string& id) {
    const auto seen = containerProcesses_.find(id);
    if (seen == containerProcesses_.end()) {
        return std::nullopt;
    }
    for (const pid_t child : seen->second) {
        if (auto name = runtimesConmonName(kind, id, child)) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> OwnerCensus::runtimesConmonName(Owner::Kind kind, const std::string& id,
                                                           pid_t child) {
    const std::string childStat = paths_.proc + std::to_string(child) + "/stat";
    std::string stat;
    if (readFileAt(AT_FDCWD, childStat.c_str(), statCap, stat) != 0) {
        return std::nullopt;
    }
    const auto parent = parseParentPid(stat, child);
    if (!parent) {
        return std::nullopt;
    }
    const base::Opened directory = base::openAt(
        AT_FDCWD, (paths_.proc + std::to_string(*parent)).c_str(), O_PATH | O_DIRECTORY);
    std::string status;
    std::string cgroup;
    std::string cmdline;
    if (!directory.fd || !readProcFileAt(directory.fd.get(), "status", statCap, status) ||
        !runsAsRoot(status) || !readProcFileAt(directory.fd.get(), "cgroup", cgroupCap, cgroup) ||
        readFileAt(directory.fd.get(), "cmdline", cmdlineCap, cmdline) != 0) {
        return std::nullopt;
    }
    trust_->makeAbsolute(cgroup);
    for (const CgroupOwner& owner : parseCgroup(cgroup)) {
        if (owner.kind == kind && owner.id == id) {
            return std::nullopt;
        }
    }
    // Read while the child is still its: a PID is not taken again while a
    // child names it as its parent.
    if (readFileAt(AT_FDCWD, childStat.c_str(), statCap, stat) != 0 ||
        parseParentPid(stat, child) != parent) {
        return std::nullopt;
    }
    return parseConmonName(cmdline, id);
}

std::string OwnerCensus::nameOf(const Owner& container, Misses& misses) {
    const auto cached = containerNames_.find({container.kind, container.id});
    if (cached != containerNames_.end()) {
        misses = cached->second.second;
        return cached->second.first;
    }
    std::optional<std::string> name;
    switch (container.kind) {
        case Owner::Kind::docker: {
            std::string text;
            std::optional<DockerConfig> config;
            if (readRuntimeFile("var/lib/docker/containers/" + container.id + "/config.v2.json",
                                jsonCap, text, misses) == 0) {
                config = parseDockerConfig(std::move(text), container.id);
            }
            if (config) {
                name = config->name;
            }
            dockerConfigs_.emplace(container.id, std::move(config));
            break;
        }
        case Owner::Kind::podman:
            // The store's name wins over conmon's -n: podman rename changes
            // the store, while conmon keeps the name the container started
            // with. conmon serves where the store does not know it.
            if (!podmanNames_) {
                podmanNames_.emplace();
                std::string text;
                if (readRuntimeFile("var/lib/containers/storage/overlay-containers/containers.json",
                                    jsonCap, text, podmanStoreMisses_) == 0) {
                    for (auto& [id, storeName] : parsePodmanNames(std::move(text))) {
                        (*podmanNames_)[std::move(id)] = std::move(storeName);
                    }
                }
            }
            if (podmanStoreMisses_.writer) {
                misses = podmanStoreMisses_;
            } else if (const auto stored = podmanNames_->find(container.id);
                       stored != podmanNames_->end()) {
                name = stored->second;
            } else {
                name = conmonName(container.kind, container.id);
                if (!name) {
                    misses = podmanStoreMisses_;
                }
            }
            break;
        case Owner::Kind::crio:
            name = conmonName(container.kind, container.id);
            break;
        default:
            break;
    }
    if (name) {
        misses = {};
    }
    return containerNames_
        .emplace(std::pair(container.kind, container.id), std::pair(name.value_or(""), misses))
        .first->second.first;
}

bool OwnerCensus::startedBy(pid_t pid, std::int64_t startedAt) {
    // A PID taken again by a later process started after the runtime's.
    if (!bootTime_) {
        std::string text;
        if (readFileAt(AT_FDCWD, (paths_.proc + "stat").c_str(), procStatCap, text) == 0) {
            bootTime_ = parseBootTime(text);
        }
        if (!bootTime_) {
            bootTime_ = 0;
        }
    }
    std::string stat;
    if (readFileAt(AT_FDCWD, (paths_.proc + std::to_string(pid) + "/stat").c_str(), statCap,
                   stat) != 0) {
        return false;
    }
    const auto ticks = parseStartTicks(stat, pid);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || perSecond <= 0 || *bootTime_ == 0) {
        return false;
    }
    const auto started =
        *bootTime_ + static_cast<std::int64_t>(*ticks / static_cast<std::uint64_t>(perSecond));
    return started <= startedAt + startSlack;
}

bool OwnerCensus::confirmed(const Owner& container, std::uint64_t key, Misses& misses) {
    auto inNamespace = [&](pid_t pid) {
        const auto seen = namespaceOf_.find(pid);
        return seen != namespaceOf_.end() && seen->second == key;
    };
    if (container.kind == Owner::Kind::docker) {
        const auto found = dockerConfigs_.find(container.id);
        if (found == dockerConfigs_.end() || !found->second) {
            return false;
        }
        const DockerConfig& config = *found->second;
        if (config.pid && inNamespace(*config.pid) &&
            (!config.startedAt || startedBy(*config.pid, *config.startedAt))) {
            return true;
        }
        if (!config.sandboxKey.starts_with('/')) {
            return false;
        }
        // The runtime mounts the container's namespace there; only nsfs
        // files have a namespace's inode.
        const base::Opened mounted = openRuntime(openRootsBeneath, config.sandboxKey, misses);
        struct stat status {};
        struct statfs system {};
        return mounted.fd && ::fstat(mounted.fd.get(), &status) == 0 &&
               ::fstatfs(mounted.fd.get(), &system) == 0 &&
               system.f_type == static_cast<decltype(system.f_type)>(NSFS_MAGIC) &&
               status.st_ino == key;
    }
    if (container.kind == Owner::Kind::podman) {
        std::string text;
        struct stat status {};
        if (readRuntimeFile(
                "run/containers/storage/overlay-containers/" + container.id + "/userdata/pidfile",
                pidFileCap, text, misses, &status) != 0) {
            return false;
        }
        const auto pid = parsePidFile(text);
        // The runtime writes the pidfile once the container's first process runs.
        return pid && inNamespace(*pid) && startedBy(*pid, status.st_mtim.tv_sec);
    }
    return true;
}

void OwnerCensus::countUnverified(const Owner& owner, int error) {
    if (error != 0 && counted_.emplace(owner.kind, identity(owner)).second) {
        ++unnamed_.unverified[error];
    }
}

void OwnerCensus::nameContainer(Owner& container, bool named, std::uint64_t key) {
    Misses misses;
    if (!named) {
        return;
    }
    std::string name = nameOf(container, misses);
    if (misses.writer) {
        container.user = misses.writer;
    } else if (name.empty()) {
        count(container, misses);
    } else if (Misses record; confirmed(container, key, record)) {
        container.name = std::move(name);
    } else if (record.writer) {
        container.user = record.writer;
    } else {
        container.confirmed = false;
    }
}

std::vector<Owner> OwnerCensus::ownersOf(std::uint64_t key) {
    std::vector<Owner> owners;
    const auto found = owners_.find(key);
    if (found == owners_.end()) {
        return owners;
    }
    auto add = [&](Owner owner) {
        if (std::find(owners.begin(), owners.end(), owner) == owners.end()) {
            owners.push_back(std::move(owner));
        }
    };
    for (const Sighting& sighting : found->second) {
        // Only root's owners are named, and only from root's stores.
        const bool named = !sighting.user && sighting.unverified == 0;
        const int unverified = sighting.user ? 0 : sighting.unverified;
        if (!sighting.pod.empty()) {
            Owner pod;
            pod.user = sighting.user;
            if (sighting.kind == Owner::Kind::podman || sighting.kind == Owner::Kind::podmanPod) {
                // Podman 4 keeps pod names only in its database, not in the
                // files read here, so a pod is shown by its ID.
                pod.kind = Owner::Kind::podmanPod;
                pod.id = sighting.pod;
            } else {
                pod.kind = Owner::Kind::kubernetesPod;
                pod.uid = sighting.pod;
                countUnverified(pod, unverified);
                Misses misses;
                const auto known = named ? kubernetesPod(sighting.pod, misses) : std::nullopt;
                if (misses.writer) {
                    pod.user = misses.writer;
                } else if (known) {
                    pod.name = known->name;
                    pod.podNamespace = known->podNamespace;
                } else {
                    count(pod, misses);
                }
            }
            add(std::move(pod));
        }
        if (sighting.id.empty()) {
            continue;
        }
        Owner container;
        container.kind = sighting.kind;
        container.user = sighting.user;
        if (sighting.kind == Owner::Kind::lxc || sighting.kind == Owner::Kind::machine) {
            // The cgroup path is all that names them: a user's is shown by
            // it too.
            container.name = sighting.id;
            countUnverified(container, unverified);
        } else {
            container.id = sighting.id;
            countUnverified(container, unverified);
            nameContainer(container, named, key);
        }
        add(std::move(container));
    }
    std::sort(owners.begin(), owners.end(), [](const Owner& left, const Owner& right) {
        return std::forward_as_tuple(!isPod(left.kind), sortKey(left), left.id, left.user) <
               std::forward_as_tuple(!isPod(right.kind), sortKey(right), right.id, right.user);
    });
    return owners;
}

}  // namespace linkreport::owners

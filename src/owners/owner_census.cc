// SPDX-License-Identifier: MIT
// Every file here may be written by another user or by a container, or be
// replaced by something that is not a file: each is opened without
// following a final symbolic link and without blocking, read only if fstat
// says it is a regular file, and only up to a cap. A file over its cap is
// not read at all, rather than read in part.

#include <fcntl.h>
#include <sys/stat.h>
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

#include "base/files.h"
#include "owners/owners.h"

namespace linkreport::owners {

namespace {

constexpr int fileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// A cgroup line is at most PATH_MAX, and a host has fewer than sixteen
// hierarchies.
constexpr std::size_t cgroupCap = std::size_t{64} * 1024;
// pid, comm of at most 16 bytes and fifty-odd numbers.
constexpr std::size_t statCap = std::size_t{4} * 1024;
// conmon's command line is about 3 KiB; its -c and -n come first.
constexpr std::size_t cmdlineCap = std::size_t{64} * 1024;
// The runtimes write kilobytes per container; 16 MiB holds a containers.json
// of ten thousand containers and bounds what a hostile file costs.
constexpr std::size_t jsonCap = std::size_t{16} * 1024 * 1024;
// A node runs at most a few hundred pods; this bounds a directory that
// something else has filled.
constexpr std::size_t directoryEntryCap = 65536;

// The whole of the regular file at `path` (relative to `directory`) into
// `out`, or false.
bool readFileAt(int directory, const char* path, std::size_t cap, std::string& out) {
    out.clear();
    const base::Opened file = base::openAt(directory, path, fileFlags);
    struct stat status {};
    if (!file.fd || ::fstat(file.fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > cap) {
        return false;
    }
    // /proc files say 0 and are read in pages.
    return base::readAtMost(
               file.fd, std::max<std::size_t>(static_cast<std::size_t>(status.st_size) + 1, 4096),
               cap, base::ReadEnd::atEndOfFile, out) == 0;
}

// The whole of the file `path` of a /proc/PID directory into `out`, or
// false; the usual file costs an open, one read and a close.
bool readProcFileAt(int procDirectory, const char* path, std::size_t cap, std::string& out) {
    out.clear();
    const base::Opened file = base::openAt(procDirectory, path, fileFlags);
    return file.fd &&
           base::readAtMost(file.fd, 4096, cap, base::ReadEnd::whenAReadLeavesRoom, out) == 0;
}

std::optional<std::string> readFile(const std::string& path, std::size_t cap) {
    std::string text;
    if (!readFileAt(AT_FDCWD, path.c_str(), cap, text)) {
        return std::nullopt;
    }
    return text;
}

// The names in directory `path`, "." and ".." left out.
std::vector<std::string> directoryEntries(const std::string& path) {
    std::vector<std::string> entries;
    base::DirectoryEntries directory(AT_FDCWD, path.c_str(), O_NOFOLLOW);
    while (entries.size() < directoryEntryCap) {
        const auto name = directory.next();
        if (!name) {
            break;
        }
        if (*name != "." && *name != "..") {
            entries.emplace_back(*name);
        }
    }
    return entries;
}

std::string sortKey(const Owner& owner) {
    if (owner.kind == Owner::Kind::kubernetesPod) {
        return owner.name.empty() ? owner.uid : owner.podNamespace + "/" + owner.name;
    }
    return owner.name.empty() ? owner.id : owner.name;
}

}  // namespace

OwnerCensus::OwnerCensus(RuntimePaths paths) : paths_(std::move(paths)) {
    if (!paths_.root.ends_with('/')) {
        paths_.root.push_back('/');
    }
}

std::string OwnerCensus::path(const char* relative) const {
    return paths_.root + relative;
}

void OwnerCensus::addProcess(int procDirectory, pid_t pid, std::uint64_t key) {
    if (!readProcFileAt(procDirectory, "cgroup", cgroupCap, cgroupText_)) {
        return;
    }
    for (auto& owner : parseCgroup(cgroupText_)) {
        if (owner.kind == Owner::Kind::podman || owner.kind == Owner::Kind::crio) {
            auto [first, added] = firstProcess_.try_emplace(owner.id, pid);
            if (!added) {
                first->second = std::min(first->second, pid);
            }
        }
        if (!owner.pod.empty() && owner.kind != Owner::Kind::podman &&
            owner.kind != Owner::Kind::podmanPod && !owner.id.empty()) {
            podContainers_[owner.pod].emplace(owner.kind, owner.id);
        }
        owners_[key].insert(std::move(owner));
    }
}

std::optional<std::string> OwnerCensus::conmonName(const std::string& id) {
    const auto first = firstProcess_.find(id);
    if (first == firstProcess_.end()) {
        return std::nullopt;
    }
    const std::string pid = std::to_string(first->second);
    const auto stat = readFile(path("proc/") + pid + "/stat", statCap);
    const auto parent = stat ? parseParentPid(*stat, first->second) : std::nullopt;
    if (!parent) {
        return std::nullopt;
    }
    const auto cmdline = readFile(path("proc/") + std::to_string(*parent) + "/cmdline", cmdlineCap);
    return cmdline ? parseConmonName(*cmdline, id) : std::nullopt;
}

std::string OwnerCensus::nameOf(const Owner& container) {
    const auto cached = containerNames_.find(container.id);
    if (cached != containerNames_.end()) {
        return cached->second;
    }
    std::optional<std::string> name;
    switch (container.kind) {
        case Owner::Kind::docker:
            if (const auto config =
                    readFile(path("var/lib/docker/containers/") + container.id + "/config.v2.json",
                             jsonCap)) {
                name = parseDockerName(*config, container.id);
            }
            break;
        case Owner::Kind::podman:
            // The store's name wins over conmon's -n: podman rename changes
            // the store, while conmon keeps the name the container started
            // with. conmon serves where the store is not root's (rootless).
            if (!podmanNames_) {
                podmanNames_.emplace();
                if (const auto store = readFile(
                        path("var/lib/containers/storage/overlay-containers/containers.json"),
                        jsonCap)) {
                    for (auto& [id, storeName] : parsePodmanNames(*store)) {
                        podmanNames_->try_emplace(std::move(id), std::move(storeName));
                    }
                }
            }
            if (const auto stored = podmanNames_->find(container.id);
                stored != podmanNames_->end()) {
                name = stored->second;
            } else {
                name = conmonName(container.id);
            }
            break;
        case Owner::Kind::crio:
            name = conmonName(container.id);
            break;
        default:
            break;
    }
    return containerNames_.emplace(container.id, name.value_or("")).first->second;
}

// The sources, in the order they are asked: the first that knows the pod
// wins. The kubelet's log directories come first, because the kubelet is
// where the runtimes' copies of the pod's name come from and the
// directories are keyed by the very UID the cgroup path holds. A runtime's
// annotations come next, taken only from the config of a container seen in
// the pod and only if the UID they state (if any) is the pod's. The CNI
// cache comes last: keyed by the sandbox, it can outlive its pod.
std::optional<PodName> OwnerCensus::kubernetesPod(const std::string& uid) {
    const auto cached = pods_.find(uid);
    if (cached != pods_.end()) {
        return cached->second;
    }
    auto pod = loggedPod(uid);
    if (!pod) {
        pod = annotatedPod(uid);
    }
    if (!pod) {
        pod = cachedPod(uid);
    }
    if (pod) {
        pod->uid = uid;
    }
    return pods_.emplace(uid, std::move(pod)).first->second;
}

std::optional<PodName> OwnerCensus::loggedPod(const std::string& uid) {
    if (!podLogDirectories_) {
        podLogDirectories_.emplace();
        for (const auto& entry : directoryEntries(path("var/log/pods"))) {
            if (auto pod = parsePodLogDirectory(entry)) {
                podLogDirectories_->try_emplace(pod->uid, std::move(*pod));
            }
        }
    }
    const auto logged = podLogDirectories_->find(uid);
    return logged != podLogDirectories_->end() ? std::optional(logged->second) : std::nullopt;
}

std::optional<PodName> OwnerCensus::annotatedPod(const std::string& uid) {
    const auto containers = podContainers_.find(uid);
    if (containers == podContainers_.end()) {
        return std::nullopt;
    }
    for (const auto& [kind, id] : containers->second) {
        std::optional<std::string> config;
        if (kind == Owner::Kind::containerd) {
            config = readFile(
                path("run/containerd/io.containerd.runtime.v2.task/k8s.io/") + id + "/config.json",
                jsonCap);
        } else if (kind == Owner::Kind::crio) {
            config = readFile(
                path("run/containers/storage/overlay-containers/") + id + "/userdata/config.json",
                jsonCap);
        }
        auto pod = config ? parseBundlePod(*config) : std::nullopt;
        if (pod && (pod->uid.empty() || pod->uid == uid)) {
            return pod;
        }
    }
    return std::nullopt;
}

std::optional<PodName> OwnerCensus::cachedPod(const std::string& uid) {
    if (!cniResults_) {
        cniResults_.emplace();
        const std::string results = path("var/lib/cni/results/");
        for (const auto& entry : directoryEntries(results)) {
            const auto text = readFile(results + entry, jsonCap);
            if (auto result = text ? parseCniResult(*text) : std::nullopt) {
                cniResults_->push_back(std::move(*result));
            }
        }
    }
    const auto containers = podContainers_.find(uid);
    auto seenInPod = [&](const std::string& id) {
        return containers != podContainers_.end() &&
               std::any_of(containers->second.begin(), containers->second.end(),
                           [&](const auto& container) { return container.second == id; });
    };
    // A cache file that states no UID is matched by its sandbox's ID.
    for (const auto& result : *cniResults_) {
        if (result.pod.uid == uid || (result.pod.uid.empty() && seenInPod(result.containerId))) {
            return result.pod;
        }
    }
    return std::nullopt;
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
    for (const auto& reference : found->second) {
        if (!reference.pod.empty()) {
            Owner pod;
            if (reference.kind == Owner::Kind::podman || reference.kind == Owner::Kind::podmanPod) {
                // Podman 4 keeps pod names only in its database, not in the
                // files read here, so a pod is shown by its ID.
                pod.kind = Owner::Kind::podmanPod;
                pod.id = reference.pod;
            } else {
                pod.kind = Owner::Kind::kubernetesPod;
                pod.uid = reference.pod;
                if (const auto known = kubernetesPod(reference.pod)) {
                    pod.name = known->name;
                    pod.podNamespace = known->podNamespace;
                }
            }
            add(std::move(pod));
        }
        if (reference.id.empty()) {
            continue;
        }
        Owner container;
        container.kind = reference.kind;
        if (reference.kind == Owner::Kind::lxc || reference.kind == Owner::Kind::machine) {
            container.name = reference.id;
        } else {
            container.id = reference.id;
            container.name = nameOf(container);
        }
        add(std::move(container));
    }
    std::sort(owners.begin(), owners.end(), [](const Owner& left, const Owner& right) {
        return std::forward_as_tuple(!isPod(left.kind), sortKey(left), left.id) <
               std::forward_as_tuple(!isPod(right.kind), sortKey(right), right.id);
    });
    return owners;
}

}  // namespace linkreport::owners

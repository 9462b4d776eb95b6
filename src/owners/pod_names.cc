// SPDX-License-Identifier: MIT
// The names of Kubernetes pods, from the kubelet's and the runtimes' files.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "owners/files.h"
#include "owners/owners.h"

namespace linkreport::owners {

namespace {

// A CNI cache file holds one attachment's result: a few kilobytes.
constexpr std::size_t cniCap = std::size_t{1} * 1024 * 1024;
// A node runs at most a few hundred pods; this bounds a directory that
// something else has filled.
constexpr std::size_t directoryEntryCap = 65536;

}  // namespace

// The sources, in the order they are asked: the first that knows the pod
// wins. The kubelet's log directories come first, because the kubelet is
// where the runtimes' copies of the pod's name come from and the
// directories are keyed by the very UID the cgroup path holds. A runtime's
// annotations come next, taken only from the config of a container seen in
// the pod and only if the UID they state (if any) is the pod's. The CNI
// cache comes last: keyed by the sandbox, it can outlive its pod.
std::optional<PodName> OwnerCensus::kubernetesPod(const std::string& uid, Misses& misses) {
    const auto cached = pods_.find(uid);
    if (cached != pods_.end()) {
        misses = cached->second.second;
        return cached->second.first;
    }
    auto pod = loggedPod(uid, misses);
    if (!pod) {
        pod = annotatedPod(uid, misses);
    }
    if (!pod) {
        pod = cachedPod(uid, misses);
    }
    if (misses.writer) {
        pod.reset();
    } else if (pod) {
        pod->uid = uid;
        misses = {};
    }
    return pods_.emplace(uid, std::pair(std::move(pod), misses)).first->second.first;
}

std::optional<PodName> OwnerCensus::loggedPod(const std::string& uid, Misses& misses) {
    if (!podLogDirectories_) {
        podLogDirectories_.emplace();
        base::Opened directory =
            openRuntime(openRootsDirectoryBeneath, "var/log/pods", podLogMisses_);
        base::DirectoryEntries entries(directory.fd.get(), ".");
        for (std::size_t count = 0; directory.fd && count < directoryEntryCap; ++count) {
            const auto entry = entries.next();
            if (!entry) {
                break;
            }
            auto pod = parsePodLogDirectory(*entry);
            // Only the kubelet's own directories, which only root can write.
            const base::Opened logs =
                pod ? base::openAt(directory.fd.get(), std::string(*entry).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW)
                    : base::Opened{};
            struct stat status {};
            if (!logs.fd || ::fstat(logs.fd.get(), &status) != 0 ||
                writerOtherThanRoot(logs.fd.get(), status)) {
                continue;
            }
            // Two directories that claim one UID name neither.
            auto [known, added] = podLogDirectories_->try_emplace(pod->uid, *pod);
            if (!added) {
                known->second.reset();
            }
        }
    }
    if (podLogMisses_.writer) {
        misses.writer = misses.writer.value_or(*podLogMisses_.writer);
        return std::nullopt;
    }
    const auto logged = podLogDirectories_->find(uid);
    return logged != podLogDirectories_->end() ? logged->second : std::nullopt;
}

std::optional<PodName> OwnerCensus::annotatedPod(const std::string& uid, Misses& misses) {
    const auto containers = podContainers_.find(uid);
    if (containers == podContainers_.end()) {
        return std::nullopt;
    }
    for (const auto& [kind, id] : containers->second) {
        std::string config;
        int error = ENOENT;
        if (kind == Owner::Kind::containerd) {
            error = readRuntimeFile(
                "run/containerd/io.containerd.runtime.v2.task/k8s.io/" + id + "/config.json",
                jsonCap, config, misses);
        } else if (kind == Owner::Kind::crio) {
            error = readRuntimeFile(
                "run/containers/storage/overlay-containers/" + id + "/userdata/config.json",
                jsonCap, config, misses);
        }
        auto pod = error == 0 ? parseBundlePod(std::move(config)) : std::nullopt;
        if (pod && (pod->uid.empty() || pod->uid == uid)) {
            return pod;
        }
    }
    return std::nullopt;
}

std::optional<PodName> OwnerCensus::cachedPod(const std::string& uid, Misses& misses) {
    const auto containers = podContainers_.find(uid);
    if (containers == podContainers_.end()) {
        return std::nullopt;
    }
    if (!cniResults_) {
        cniResults_.emplace();
        const base::Opened directory =
            openRuntime(openRootsDirectoryBeneath, "var/lib/cni/results", misses);
        base::DirectoryEntries entries(directory.fd.get(), ".");
        while (directory.fd && cniResults_->size() < directoryEntryCap) {
            const auto entry = entries.next();
            if (!entry) {
                break;
            }
            if (*entry != "." && *entry != "..") {
                cniResults_->emplace_back(*entry);
            }
        }
    }
    // The cache names each file NETWORK-SANDBOX-INTERFACE: only the files of
    // the pod's own sandbox are read, and only where they say so inside.
    for (const auto& [kind, id] : containers->second) {
        const std::string infix = "-" + id + "-";
        for (const auto& entry : *cniResults_) {
            if (entry.find(infix) == std::string::npos) {
                continue;
            }
            std::string text;
            if (readRuntimeFile("var/lib/cni/results/" + entry, cniCap, text, misses) != 0) {
                continue;
            }
            const auto result = parseCniResult(std::move(text));
            if (result && result->containerId == id &&
                (result->pod.uid.empty() || result->pod.uid == uid)) {
                return result->pod;
            }
        }
    }
    return std::nullopt;
}

}  // namespace linkreport::owners

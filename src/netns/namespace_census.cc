// SPDX-License-Identifier: MIT
#include "netns/namespace_census.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "base/file_reads.h"

namespace linkreport::netns {

namespace {

// Enough ways back to a namespace that one still works when a process has
// exited or a mount has gone; a namespace held by ten thousand processes
// needs no more. Two of a kind at most, so that a namespace mounted many
// times still keeps a process.
constexpr std::size_t sourceLimit = 4;
constexpr std::size_t sameRankLimit = 2;
constexpr std::size_t lowestLimit = 3;

// Most durable first: a mount stays until someone unmounts it, one in this
// process's own mount namespace even past the exit of every process; a
// process's namespace outlives its threads' and its descriptors'.
int rankOf(const NamespaceSource& source) {
    switch (source.kind) {
        case NamespaceSource::Kind::mount:
            return source.rootOf ? 1 : 0;
        case NamespaceSource::Kind::process:
            return 2;
        case NamespaceSource::Kind::thread:
            return 3;
        case NamespaceSource::Kind::descriptor:
            return 4;
        case NamespaceSource::Kind::socket:
            return 5;
    }
    return 6;
}

}  // namespace

NamespaceCensus::Entry& NamespaceCensus::at(const NamespaceId& id) {
    Entry& entry = byId_[id];
    entry.space.id = id;
    return entry;
}

void NamespaceCensus::setCurrent(const std::optional<NamespaceId>& id) {
    current_ = id;
    if (id) {
        at(*id).space.current = true;
    }
}

void NamespaceCensus::addProcess(pid_t pid, const std::string& comm,
                                 const std::vector<NamespaceId>& spaces) {
    for (const NamespaceId& id : spaces) {
        NetworkNamespace& space = at(id).space;
        ++space.processCount;
        auto& lowest = space.lowestProcesses;
        if (lowest.size() == lowestLimit && lowest.back().pid < pid) {
            continue;
        }
        const auto place = std::find_if(lowest.begin(), lowest.end(),
                                        [pid](const ProcessEntry& p) { return pid < p.pid; });
        lowest.insert(place, ProcessEntry{pid, comm});
        if (lowest.size() > lowestLimit) {
            lowest.pop_back();
        }
    }
}

bool NamespaceCensus::needsName(std::span<const NamespaceId> spaces, pid_t pid) const {
    return std::any_of(spaces.begin(), spaces.end(), [this, pid](const NamespaceId& id) {
        const auto known = byId_.find(id);
        if (known == byId_.end()) {
            return true;
        }
        const auto& lowest = known->second.space.lowestProcesses;
        return lowest.size() < lowestLimit || pid < lowest.back().pid;
    });
}

void NamespaceCensus::addSource(const NamespaceId& id, NamespaceSource source) {
    Entry& entry = at(id);
    const int rank = rankOf(source);
    if ((entry.ranks.size() == sourceLimit && entry.ranks.back() <= rank) ||
        static_cast<std::size_t>(std::count(entry.ranks.begin(), entry.ranks.end(), rank)) ==
            sameRankLimit) {
        return;
    }
    const auto place = std::upper_bound(entry.ranks.begin(), entry.ranks.end(), rank);
    const auto offset = std::distance(entry.ranks.begin(), place);
    entry.ranks.insert(place, rank);
    entry.space.sources.insert(entry.space.sources.begin() + offset, std::move(source));
    if (entry.ranks.size() > sourceLimit) {
        entry.ranks.pop_back();
        entry.space.sources.pop_back();
    }
    if (entry.ranks.size() == 1 && found_ && !entry.space.current) {
        found_(entry.space);
    }
}

void NamespaceCensus::addMount(const NamespaceId& id, MountPath path, NamespaceSource source) {
    at(id).space.mountPaths.push_back(std::move(path));
    addSource(id, std::move(source));
}

void NamespaceCensus::addUnopenedMount(const NamespaceId& id, MountPath path, int error) {
    Entry& entry = at(id);
    entry.space.mountPaths.push_back(std::move(path));
    entry.mountErrors.push_back(error);
}

bool NamespaceCensus::reachable(const NamespaceId& id) const {
    const auto known = byId_.find(id);
    return known != byId_.end() &&
           (known->second.space.current || !known->second.space.sources.empty());
}

bool NamespaceCensus::hasOwnMount(const NamespaceId& id, const std::string& path) const {
    const auto known = byId_.find(id);
    if (known == byId_.end()) {
        return false;
    }
    const auto& paths = known->second.space.mountPaths;
    return std::find(paths.begin(), paths.end(), MountPath{path, std::nullopt}) != paths.end();
}

void NamespaceCensus::count(std::map<int, std::size_t> Uninspected::*reasons, int error) {
    ++(uninspected_.*reasons)[error];
    if (base::outOfDescriptors(error)) {
        fail(error);
    }
}

void NamespaceCensus::fail(int error) {
    if (error_ == 0) {
        error_ = error;
    }
}

Discovery NamespaceCensus::finish() && {
    Discovery result;
    result.namespaces.reserve(byId_.size() + (current_ ? 0 : 1));
    if (!current_) {
        NetworkNamespace unknown;
        unknown.current = true;
        result.namespaces.push_back(std::move(unknown));
    }
    // byId_ is in (device, inode) order, and one device holds every
    // namespace; the current one goes first.
    for (auto& [id, entry] : byId_) {
        NetworkNamespace& space = entry.space;
        auto& paths = space.mountPaths;
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        // A path is named once: as this process sees it where it does, else
        // with the lowest pid of the mount namespaces that hold it.
        std::vector<MountPath> kept;
        kept.reserve(paths.size());
        for (const MountPath& p : paths) {
            if (kept.empty() || kept.back().path != p.path) {
                kept.push_back(p);
            }
        }
        paths = std::move(kept);
        if (space.current) {
            space.sources.clear();
        } else {
            for (const int error : entry.mountErrors) {
                if (space.sources.empty() && space.openError == 0) {
                    space.openError = error;
                } else if (space.sources.empty() && error != space.openError) {
                    count(&Uninspected::mounts, error);
                }
            }
        }
        if (space.current) {
            result.namespaces.insert(result.namespaces.begin(), std::move(space));
        } else {
            result.namespaces.push_back(std::move(space));
        }
    }
    result.uninspected = std::move(uninspected_);
    result.allProcessesSeen =
        result.uninspected.processes.empty() && result.uninspected.scans.empty();
    result.error = error_;
    return result;
}

}  // namespace linkreport::netns

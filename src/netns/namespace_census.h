// SPDX-License-Identifier: MIT
// What discovery has found so far, merged by namespace id, and made into a
// Discovery at the end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "netns/namespaces.h"

namespace linkreport::netns {

class NamespaceCensus {
public:
    // `found` hears of each namespace as it first gains a source.
    explicit NamespaceCensus(NamespaceListener found = {}) : found_(std::move(found)) {}

    void setCurrent(const std::optional<NamespaceId>& id);

    // A process found in each of `spaces` (its own first, without
    // duplicates).
    void addProcess(pid_t pid, const std::string& comm, const std::vector<NamespaceId>& spaces);

    // Whether a process `pid` would be among the lowest of any of `spaces`
    // (so that its name is needed).
    bool needsName(std::span<const NamespaceId> spaces, pid_t pid) const;

    void addSource(const NamespaceId& id, NamespaceSource source);

    // A mount point of `id` that was looked at and found to be it.
    void addMount(const NamespaceId& id, MountPath path, NamespaceSource source);
    // One that mountinfo names but that could not be looked at.
    void addUnopenedMount(const NamespaceId& id, MountPath path, int error);
    // Whether `id` is known as a network namespace; whether it is the
    // current one or has a source to open it by.
    bool knows(const NamespaceId& id) const { return byId_.contains(id); }
    bool reachable(const NamespaceId& id) const;

    // Whether `path` is already known, in this process's own mount
    // namespace, as a mount point of `id`.
    bool hasOwnMount(const NamespaceId& id, const std::string& path) const;

    // An errno counted in `reasons`; running out of descriptors is also
    // a failure of discovery itself.
    void count(std::map<int, std::size_t> Uninspected::*reasons, int error);
    // A mount table read in part, or not at all, past the read budget.
    void countPastBudget() { ++uninspected_.mountTablesPastBudget; }
    // Discovery itself failed; the first reason is kept.
    void fail(int error);

    Discovery finish() &&;

private:
    struct Entry {
        NetworkNamespace space;
        // The mount points that could not be looked at, with the reason.
        std::vector<int> mountErrors;
        // Each source's rank, in the order of `space.sources`.
        std::vector<int> ranks;
    };

    Entry& at(const NamespaceId& id);

    NamespaceListener found_;
    std::map<NamespaceId, Entry> byId_;
    std::optional<NamespaceId> current_;
    Uninspected uninspected_;
    int error_ = 0;
};

}  // namespace linkreport::netns

// SPDX-License-Identifier: MIT
// The nsfs mounts of every mount namespace in use: each one's mountinfo is
// read once for each root it is seen from, through the first process found
// in it with that root, and its mount points are looked at through that
// root. A mountinfo lists only the mounts below its process's root: a
// kernel thread's, in the initial root file system, may list none. Only the
// nsfs lines are kept, and all tables together are read within one budget.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "netns/namespace_census.h"
#include "netns/namespaces.h"

namespace linkreport::netns {

class MountNamespaces {
public:
    MountNamespaces(std::string procRoot, NamespaceCensus& census)
        : procRoot_(std::move(procRoot)), census_(census) {}

    // This process's own mount namespace; its mountinfo unreadable is a
    // failure of discovery.
    void readOwn();
    // The mount namespace of the process whose /proc/PID is `processDirectory`,
    // unless one of its processes with the same root was read before.
    void readOf(int processDirectory, pid_t pid);

private:
    void readMounts(std::vector<NamespaceMount> mounts, int root, std::optional<pid_t> pid);

    std::string procRoot_;
    NamespaceCensus& census_;
    // A mount namespace and the root it was read from.
    using View = std::pair<NamespaceId, NamespaceId>;
    std::set<View> seen_;
    std::map<std::string, bool> trusted_;
    // What may still be read of all mount tables together.
    std::size_t budget_ = base::mountTableBudget;
};

}  // namespace linkreport::netns

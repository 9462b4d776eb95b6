// SPDX-License-Identifier: MIT
// The nsfs mounts of every mount namespace in use: each one's mountinfo is
// read once, through the first process found in it, and its mount points
// are looked at through that process's root.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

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
    // unless one of its processes was read before.
    void readOf(int processDirectory, pid_t pid);

private:
    void readMounts(const std::string& mountinfo, int root, std::optional<pid_t> pid);

    std::string procRoot_;
    NamespaceCensus& census_;
    std::set<NamespaceId> seen_;
    std::map<std::string, bool> trusted_;
};

}  // namespace linkreport::netns

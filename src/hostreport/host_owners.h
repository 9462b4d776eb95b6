// SPDX-License-Identifier: MIT
// Discovery with the owners of each namespace: the cgroup of every process
// that discovery visits goes to an owner census, and each namespace's
// owners are resolved from the runtimes' files before anything is written.
#pragma once

#include <vector>

#include "hostreport/host_report.h"
#include "netns/namespaces.h"
#include "owners/owner.h"
#include "owners/owners.h"
#include "rtnetlink/socket_calls.h"

namespace linkreport::hostreport {

struct OwnedDiscovery {
    netns::Discovery discovery{};
    // The owners of each namespace, in the order of discovery.namespaces.
    std::vector<std::vector<owners::Owner>> owners{};
};

// discoverNamespaces, with the owners of every namespace found. Holds no
// descriptor once it returns. Throws nothing but std::bad_alloc.
OwnedDiscovery discoverOwnedNamespaces(const netns::ProcPaths& procPaths = {},
                                       const owners::RuntimePaths& runtimePaths = {});

// readHost, with each namespace's owners in its reading.
HostReading readHost(const OwnedDiscovery& found, NamespaceAccess& access,
                     rtnetlink::SocketCalls& kernel);

}  // namespace linkreport::hostreport

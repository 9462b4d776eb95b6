// SPDX-License-Identifier: MIT
// Discovery with the owners of each namespace: the cgroup of every process
// that discovery visits goes to an owner census, and each namespace's
// owners are resolved from the runtimes' files before anything is written.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "hostreading/host_reader.h"
#include "hostreading/host_reading.h"
#include "hostreading/namespace_access.h"
#include "netns/namespaces.h"
#include "owners/owner.h"
#include "owners/owners.h"
#include "rtnetlink/socket_calls.h"

namespace linkreport::hostreport {

struct OwnedDiscovery {
    netns::Discovery discovery{};
    // The census that discovery fed, whose owners are not resolved yet; or
    // none, and then `owners` holds them already.
    std::unique_ptr<owners::OwnerCensus> census{};
    // The owners of each namespace, in the order of discovery.namespaces.
    std::vector<std::vector<owners::Owner>> owners{};
    // Those of them shown without their names, and why.
    owners::UnnamedOwners unnamed{};
    // What the census left of the runtime-file budget, for the CNI files.
    std::size_t budgetLeft = owners::runtimeFileBudget;
};

// The owners of every namespace, from the census (which is then spent, its
// unnamed owners left in `found`) where there is one.
std::vector<std::vector<owners::Owner>> resolveOwners(OwnedDiscovery& found);

// Whether the reading holds the CNI plugins' files, which only the
// findings need.
enum class SandboxFiles { skipped, read };

// Discovery with the owners of each namespace, and the reading of every
// namespace while discovery goes on (discoverAndReadHost); the owners are
// resolved on a thread of their own once discovery is over, while the
// reading ends, and then the CNI files are read there. Fills `found`, with
// the owners already resolved.
HostReading discoverAndReadHost(OwnedDiscovery& found, NamespaceAccess& access,
                                rtnetlink::SocketCalls& kernel,
                                const netns::ProcPaths& procPaths = {},
                                const owners::RuntimePaths& runtimePaths = {},
                                SandboxFiles sandboxFiles = SandboxFiles::skipped);

}  // namespace linkreport::hostreport

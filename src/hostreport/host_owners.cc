// SPDX-License-Identifier: MIT
#include "hostreport/host_owners.h"

#include <sys/types.h>

#include <cstddef>

namespace linkreport::hostreport {

OwnedDiscovery discoverOwnedNamespaces(const netns::ProcPaths& procPaths,
                                       const owners::RuntimePaths& runtimePaths) {
    owners::OwnerCensus census(runtimePaths);
    OwnedDiscovery found;
    // Every namespace lives in one nsfs, so its inode alone tells it apart.
    found.discovery = netns::discoverNamespaces(
        procPaths, [&census](int procDirectory, pid_t pid, const netns::NamespaceId& space) {
            census.addProcess(procDirectory, pid, space.inode);
        });
    found.owners.reserve(found.discovery.namespaces.size());
    for (const netns::NetworkNamespace& space : found.discovery.namespaces) {
        found.owners.push_back(space.id ? census.ownersOf(space.id->inode)
                                        : std::vector<owners::Owner>{});
    }
    return found;
}

HostReading readHost(const OwnedDiscovery& found, NamespaceAccess& access,
                     rtnetlink::SocketCalls& kernel) {
    HostReading reading = readHost(found.discovery, access, kernel);
    for (std::size_t i = 0; i < reading.namespaces.size() && i < found.owners.size(); ++i) {
        reading.namespaces[i].owners = found.owners[i];
    }
    return reading;
}

}  // namespace linkreport::hostreport

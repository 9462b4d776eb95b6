// SPDX-License-Identifier: MIT
#include "hostreport/host_owners.h"

#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace linkreport::hostreport {

// The census exists before the scan because the scan's callback files each process in it under its
// namespace's inode. The callback holds a plain pointer to the census, which must therefore stay
// alive until discoverNamespaces returns.
OwnedDiscovery discoverOwnedNamespaces(const netns::ProcPaths& procPaths,
                                       const owners::RuntimePaths& runtimePaths) {
    OwnedDiscovery found;
    found.census = std::make_unique<owners::OwnerCensus>(runtimePaths);
    // Every namespace lives in one nsfs, so its inode alone tells it apart.
    found.discovery = netns::discoverNamespaces(
        procPaths, [census = found.census.get()](int procDirectory, pid_t pid,
                                                 const netns::NamespaceId& space) {
            census->addProcess(procDirectory, pid, space.inode);
        });
    return found;
}

// Gives one list per namespace in discovery order, empty where the id is absent, so that indexes
// match. The census is used up; a later call returns found.owners, which the caller has to have
// stored.
std::vector<std::vector<owners::Owner>> resolveOwners(OwnedDiscovery& found) {
    if (!found.census) return found.owners;
    std::vector<std::vector<owners::Owner>> resolved;
    resolved.reserve(found.discovery.namespaces.size());
    for (const netns::NetworkNamespace& space : found.discovery.namespaces) {
        resolved.push_back(space.id ? found.census->ownersOf(space.id->inode)
                                    : std::vector<owners::Owner>{});
    }
    found.census.reset();
    return resolved;
}

// Owners are resolved on a second thread while this one reads the links. Until the join,
// `found.census`, `resolved` and `failure` belong to that thread, and the discovery is shared.
HostReading readHost(OwnedDiscovery& found, NamespaceAccess& access,
                     rtnetlink::SocketCalls& kernel) {
    std::vector<std::vector<owners::Owner>> resolved;
    std::exception_ptr failure;
    std::thread resolver;
    try {
        resolver = std::thread([&] {
            try {
                resolved = resolveOwners(found);
            } catch (...) {
                // An exception leaving a thread's function would end the program, so it is carried
                // over to the caller's thread.
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread could be started, so the owners are resolved here before the reading.
        resolved = resolveOwners(found);
    }
    HostReading reading;
    try {
        reading = readHost(found.discovery, access, kernel);
    } catch (...) {
        // The thread refers to locals of this call, and destroying it unjoined would terminate.
        // The reading's exception then wins over `failure`.
        if (resolver.joinable()) resolver.join();
        throw;
    }
    if (resolver.joinable()) resolver.join();
    // Rethrown before the assignment, so found.owners keeps its old value on failure.
    if (failure) std::rethrow_exception(failure);
    found.owners = std::move(resolved);
    for (std::size_t i = 0; i < reading.namespaces.size() && i < found.owners.size(); ++i) {
        reading.namespaces[i].owners = found.owners[i];
    }
    return reading;
}

}  // namespace linkreport::hostreport

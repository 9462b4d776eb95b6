// SPDX-License-Identifier: MIT
#include "hostreport/host_owners.h"

#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace linkreport::hostreport {

namespace {

netns::Discovery discoverInto(owners::OwnerCensus& census, const netns::ProcPaths& procPaths,
                              const netns::NamespaceListener& listener) {
    // Every namespace lives in one nsfs, so its inode alone tells it apart.
    return netns::discoverNamespaces(
        procPaths,
        [&census](int procDirectory, pid_t pid, const netns::NamespaceId& space) {
            census.addProcess(procDirectory, pid, space.inode);
        },
        listener);
}

void attachOwners(OwnedDiscovery& found, HostReading& reading) {
    for (std::size_t i = 0; i < reading.namespaces.size() && i < found.owners.size(); ++i) {
        reading.namespaces[i].owners = found.owners[i];
    }
}

}  // namespace

HostReading discoverAndReadHost(OwnedDiscovery& found, NamespaceAccess& access,
                                rtnetlink::SocketCalls& kernel, const netns::ProcPaths& procPaths,
                                const owners::RuntimePaths& runtimePaths) {
    found.census = std::make_unique<owners::OwnerCensus>(runtimePaths);
    HostReading reading = discoverAndReadHost(
        found.discovery,
        [&](const netns::NamespaceListener& listener) {
            return discoverInto(*found.census, procPaths, listener);
        },
        [&found] { found.owners = resolveOwners(found); }, access, kernel);
    attachOwners(found, reading);
    return reading;
}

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
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        resolved = resolveOwners(found);
    }
    HostReading reading;
    try {
        reading = readHost(found.discovery, access, kernel);
    } catch (...) {
        if (resolver.joinable()) resolver.join();
        throw;
    }
    if (resolver.joinable()) resolver.join();
    if (failure) std::rethrow_exception(failure);
    found.owners = std::move(resolved);
    attachOwners(found, reading);
    return reading;
}

}  // namespace linkreport::hostreport

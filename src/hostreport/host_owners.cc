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

void attachOwners(OwnedDiscovery& found, HostReading& reading) {
    for (std::size_t i = 0; i < reading.namespaces.size() && i < found.owners.size(); ++i) {
        reading.namespaces[i].owners = found.owners[i];
    }
    reading.unnamedOwners = found.unnamed;
}

// The owners of `found` resolved on a thread of their own, since the one
// reads files and the reading waits on the kernel; where no thread can be
// started, at once.
class OwnerResolution {
public:
    explicit OwnerResolution(OwnedDiscovery& found) : found_(found) {}
    OwnerResolution(const OwnerResolution&) = delete;
    OwnerResolution& operator=(const OwnerResolution&) = delete;
    ~OwnerResolution() {
        if (thread_.joinable()) thread_.join();
    }

    void start() {
        try {
            thread_ = std::thread([this] {
                try {
                    resolved_ = resolveOwners(found_);
                } catch (...) {
                    failure_ = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            resolved_ = resolveOwners(found_);
        }
    }

    // Waits for them, and puts them in `found` and in `reading`.
    void finish(HostReading& reading) {
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        found_.owners = std::move(resolved_);
        attachOwners(found_, reading);
    }

private:
    OwnedDiscovery& found_;
    std::thread thread_;
    std::vector<std::vector<owners::Owner>> resolved_;
    std::exception_ptr failure_;
};

}  // namespace

HostReading discoverAndReadHost(OwnedDiscovery& found, NamespaceAccess& access,
                                rtnetlink::SocketCalls& kernel, const netns::ProcPaths& procPaths,
                                const owners::RuntimePaths& runtimePaths) {
    found.census = std::make_unique<owners::OwnerCensus>(runtimePaths);
    OwnerResolution owners(found);
    HostReading reading = discoverAndReadHost(
        found.discovery,
        [&](const netns::NamespaceListener& listener) {
            // Every namespace lives in one nsfs, so its inode alone tells it
            // apart.
            return netns::discoverNamespaces(
                procPaths,
                [census = found.census.get()](int procDirectory, pid_t pid,
                                              const netns::NamespaceId& space) {
                    census->addProcess(procDirectory, pid, space.inode);
                },
                listener);
        },
        [&owners] { owners.start(); }, access, kernel);
    owners.finish(reading);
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
    found.unnamed = found.census->unnamed();
    found.census.reset();
    return resolved;
}

}  // namespace linkreport::hostreport

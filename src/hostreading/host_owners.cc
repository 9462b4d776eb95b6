// SPDX-License-Identifier: MIT
#include "hostreading/host_owners.h"

#include "netns/cgroup_view.h"
#include "owners/cni_files.h"

#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <set>
#include <string>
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
// With `cni`, the CNI files are read after them on the same thread, since
// which sandboxes are live is known only then.
class OwnerResolution {
public:
    explicit OwnerResolution(OwnedDiscovery& found, const owners::RuntimePaths* cni = nullptr)
        : found_(found), cni_(cni) {}
    OwnerResolution(const OwnerResolution&) = delete;
    OwnerResolution& operator=(const OwnerResolution&) = delete;
    ~OwnerResolution() {
        if (thread_.joinable()) thread_.join();
    }

    void start() {
        try {
            thread_ = std::thread([this] {
                try {
                    resolve();
                } catch (...) {
                    failure_ = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            resolve();
        }
    }

    // Waits for them, and puts them in `found` and in `reading`.
    void finish(HostReading& reading) {
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        found_.owners = std::move(resolved_);
        attachOwners(found_, reading);
        reading.cni = std::move(cniFiles_);
    }

private:
    void resolve() {
        resolved_ = resolveOwners(found_);
        if (cni_ == nullptr) return;
        std::set<std::string> running;
        for (const auto& owners : resolved_) {
            for (const owners::Owner& owner : owners) {
                if (!owner.id.empty()) running.insert(owner.id);
            }
        }
        cniFiles_ = owners::readCniFiles(*cni_, running, found_.budgetLeft);
    }

    OwnedDiscovery& found_;
    std::thread thread_;
    const owners::RuntimePaths* cni_;
    std::vector<std::vector<owners::Owner>> resolved_;
    owners::CniFiles cniFiles_;
    std::exception_ptr failure_;
};

}  // namespace

HostReading discoverAndReadHost(OwnedDiscovery& found, NamespaceAccess& access,
                                rtnetlink::SocketCalls& kernel, const netns::ProcPaths& procPaths,
                                const owners::RuntimePaths& runtimePaths,
                                SandboxFiles sandboxFiles) {
    owners::RuntimePaths census = runtimePaths;
    if (!census.initialCgroupView) {
        // The reading enters namespaces; the census only asks for what it needs.
        census.initialCgroupView = [proc = census.proc + "/"](std::string& out) {
            return netns::readInitialCgroupView(proc, out);
        };
    }
    found.census = std::make_unique<owners::OwnerCensus>(std::move(census));
    OwnerResolution owners(found, sandboxFiles == SandboxFiles::read ? &runtimePaths : nullptr);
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
    dropNamespacesGone(found.discovery, reading);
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
    found.budgetLeft = found.census->budgetLeft();
    found.census.reset();
    return resolved;
}

}  // namespace linkreport::hostreport

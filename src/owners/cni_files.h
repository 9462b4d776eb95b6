// SPDX-License-Identifier: MIT
// What the CNI plugins leave on disk for each sandbox (host-local IPAM's
// leases and libcni's cached results), and which of the sandboxes they name
// a runtime's own records show as live. Every text here was written by
// others and is untrusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "owners/owners.h"

namespace linkreport::owners {

// A file of /var/lib/cni/networks/NET/ (named by the address it leases)
// or of /var/lib/cni/results/ (NET-ID-IF), with the container ID it names:
// 64 lower-case hex digits, since no other form can be matched to a
// sandbox.
struct CniFile {
    // As it was opened, unescaped.
    std::string path{};
    std::string containerId{};
    // What shows its sandbox live, as the file says it: the addresses it
    // leases (family, bytes), and a result's interfaces[].sandbox paths.
    std::vector<std::pair<int, std::vector<std::uint8_t>>> addresses{};
    std::vector<std::string> sandboxes{};

    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads the 0 of <=>.
    friend auto operator<=>(const CniFile&, const CniFile&) = default;
};

struct CniFiles {
    // In path order.
    std::vector<CniFile> leases{};
    std::vector<CniFile> results{};
    // The container IDs named above that a runtime's record shows as a live
    // sandbox: containerd's task directory. A Podman store entry is not one:
    // it stays while the container is stopped, and its sandbox with it gone.
    std::set<std::string> recordedSandboxes{};
    // Files not read because they lay past the runtime-file budget.
    std::size_t pastBudget = 0;
};

// The first line of a lease, less host-local's "\r": the container ID it
// names.
std::string leaseContainerId(std::string_view text);

// The ID in a result's name, NET-ID-IF: the one run of 64 lower-case hex
// digits between two "-"; "" for none or more than one.
std::string resultContainerId(std::string_view name);

// The leases of ROOT/var/lib/cni/networks/*/ and the results of
// ROOT/var/lib/cni/results/ that name a container ID, and which of those
// IDs that are not `running` a runtime's record shows as a live sandbox,
// reading at most `budget` bytes in all.
CniFiles readCniFiles(const RuntimePaths& paths, const std::set<std::string>& running,
                      std::size_t budget = runtimeFileBudget);

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// The faults that the host-wide reading proves: leaked namespaces and
// veths, stale CNI leases and results, MTU mismatches, duplicate addresses
// and hardware addresses in one L2 domain, and live veths facing dead
// ones. A pure function of the finished reading: it makes no system call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostreport/host_reading.h"
#include "netns/namespaces.h"
#include "pairing/veth_pairs.h"

namespace linkreport::findings {

// In the order the findings are listed, which is their names' order.
enum class FindingKind {
    danglingVeth,
    duplicateAddress,
    duplicateMac,
    leakedNamespace,
    mtuMismatch,
    peerDown,
    staleCniResult,
    staleIpamLease,
};

// "dangling-veth" and the like.
std::string_view kindName(FindingKind kind);

// A link by its namespace's inode (none only for a current namespace that
// nothing could tell) and its index there.
struct LinkReference {
    std::optional<std::uint64_t> namespaceInode{};
    std::int64_t index = 0;

    friend bool operator==(const LinkReference&, const LinkReference&) = default;
};

struct Finding {
    FindingKind kind = FindingKind::leakedNamespace;
    // What the text line says after "KIND: ", with every name, path and ID
    // escaped as the headers escape them.
    std::string message{};
    // The namespaces it is about, by inode, and the links.
    std::vector<std::uint64_t> namespaces{};
    std::vector<LinkReference> links{};
    // The mount point or file it is about, unescaped; "" for none.
    std::string path{};

    friend bool operator==(const Finding&, const Finding&) = default;
};

struct Findings {
    // By kind, then by the position of the namespace they are about in the
    // report (those about files last), then by message.
    std::vector<Finding> found{};
};

// The findings of `reading`, which was read for `discovery`; `labels` says
// what each namespace is known by, in the same order ("current", an owner,
// a mount path), already escaped, or "" for nothing. Unless
// `everyHolderSeen`, an unseen holder may keep any namespace or sandbox
// alive, so the leaked-namespace, dangling-veth and stale-* findings are
// not looked for.
// `ends` are the links' ends (pairing::linkEnds) of each namespace read
// whole, in the same order.
using Ends = std::vector<std::vector<pairing::LinkEnds>>;
Findings findingsOf(const netns::Discovery& discovery, const hostreport::HostReading& reading,
                    const std::vector<std::string>& labels, const Ends& ends, bool everyHolderSeen);

// The line that says those kinds were not looked for, without its newline.
inline constexpr std::string_view withheldLine =
    "Not shown: leaked-namespace, dangling-veth and stale-* findings, since some processes "
    "could not be inspected";

}  // namespace linkreport::findings

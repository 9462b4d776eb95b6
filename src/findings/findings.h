// SPDX-License-Identifier: MIT
// The faults that the host-wide reading proves: leaked namespaces and
// veths, stale CNI leases and results, MTU mismatches, duplicate addresses
// and hardware addresses in one L2 domain, live veths facing dead ones,
// and bridges down under ports that are up. A pure function of the finished reading: it makes no
// system call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostreading/host_reading.h"
#include "netns/namespaces.h"
#include "pairing/veth_pairs.h"

namespace linkreport::findings {

// In the order the findings are listed, which is their names' order.
enum class FindingKind {
    bridgeDown,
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

// A finding as a value: what each view says of it is made by its writer.
struct Finding {
    FindingKind kind = FindingKind::leakedNamespace;
    // Which of the kind's forms: an MTU mismatch of a pair, of a port below
    // its bridge, of a VXLAN over its underlay, or of the ports of one
    // bridge (the bridge first, then its ports by MTU, largest first).
    enum class Form { plain, portOfBridge, vxlanOverUnderlay, portsOfBridge };
    Form form = Form::plain;
    // The links it names, in the order it names them.
    std::vector<pairing::LinkRef> ends{};
    // The namespace of a leaked-namespace finding, by its place.
    std::optional<std::size_t> space{};
    // The most MTU a VXLAN's underlay leaves it.
    std::uint64_t most = 0;
    // The duplicate address (family 0 for a hardware address), in bytes.
    int family = 0;
    std::vector<std::uint8_t> address{};
    // The mount point or file it is about, unescaped; "" for none.
    std::string path{};
    // The mount namespace the path is seen in, when not this process's.
    std::optional<pid_t> mountNamespaceOf{};
    // The container a stale CNI file names.
    std::string containerId{};
    // The namespaces it is about, by inode, and the links.
    std::vector<std::uint64_t> namespaces{};
    std::vector<LinkReference> links{};

    friend bool operator==(const Finding&, const Finding&) = default;
};

struct Findings {
    // By kind, then by the position of the namespace they are about in the
    // report (those about files last), then by message.
    std::vector<Finding> found{};
};

// The links' ends (pairing::linkEnds) of each namespace read whole.
using Ends = std::vector<std::vector<pairing::LinkEnds>>;
// What the text line of a finding says after "KIND: ": findings of one
// kind and namespace are listed in its order.
using Message = std::function<std::string(const Finding&)>;

// The findings of `reading`, which was read for `discovery`, whose links'
// ends are `ends`, in the same order. Unless `everyHolderSeen`, an unseen
// holder may keep any namespace or sandbox alive, so the leaked-namespace,
// dangling-veth and stale-* findings are not looked for.
Findings findingsOf(const netns::Discovery& discovery, const hostreport::HostReading& reading,
                    const Ends& ends, bool everyHolderSeen, const Message& message);

// Those kinds, as the summary and the line below name them.
inline constexpr std::string_view withheldKindsText = "leaked-namespace, dangling-veth and stale-*";

// The line that says those kinds were not looked for, without its newline.
inline constexpr std::string_view withheldLine =
    "Not shown: leaked-namespace, dangling-veth and stale-* findings, since some processes "
    "could not be inspected";

}  // namespace linkreport::findings

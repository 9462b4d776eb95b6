// SPDX-License-Identifier: MIT
// The host-wide report: every network namespace that discovery found, each
// under its header line and with the blocks that linkreport would print in
// it, the far end of every veth pair between them named, and a closing
// account of whatever could not be seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "netns/namespaces.h"
#include "owners/owner.h"
#include "report/blocks.h"
#include "report/report.h"
#include "rtnetlink/address_dump.h"
#include "rtnetlink/exchange.h"
#include "rtnetlink/link_dump.h"
#include "rtnetlink/socket_calls.h"
#include "styling/colour_profile.h"

namespace linkreport::hostreport {

// A namespace is dumped again while its link or address dump comes back
// interrupted, up to this many times in all.
inline constexpr int dumpAttempts = 3;

// What one namespace's dumps gave.
struct NamespaceDump {
    rtnetlink::LinkList links{};
    // Sized to the links whenever the link dump succeeded; empty otherwise.
    rtnetlink::AddressesByLink addresses{};
    // How many times the namespace was dumped.
    int attempts = 0;
};

// One RTM_GETLINK dump (without the counters, which the blocks do not
// show) and one IPv4 RTM_GETADDR dump of the namespace this process is in,
// on the socket of `session`, both made again while either comes back
// interrupted. A link dump that fails otherwise is not followed
// by an address dump.
NamespaceDump dumpNamespace(rtnetlink::ExchangeSession& session);

// How the reading reaches namespaces and starts its thread: the system's
// calls in the program (systemNamespaceAccess), a script in tests.
class NamespaceAccess {
public:
    NamespaceAccess() = default;
    NamespaceAccess(const NamespaceAccess&) = delete;
    NamespaceAccess& operator=(const NamespaceAccess&) = delete;
    virtual ~NamespaceAccess() = default;

    // As netns::openCurrentNamespace, netns::openNamespace and
    // netns::enterNamespace (the calling thread only).
    virtual std::variant<netns::UniqueFd, int> openCurrent() = 0;
    virtual std::variant<netns::UniqueFd, int> open(const netns::NetworkNamespace& space) = 0;
    virtual int enter(const netns::UniqueFd& space) = 0;
    // Runs `work` on a thread of its own, started where the caller is, and
    // `meanwhile` on the calling thread, and returns once both have ended:
    // 0, or the errno of starting the thread, with neither run. What
    // `meanwhile` throws is thrown once `work` has ended.
    virtual int runBeside(const std::function<void()>& work,
                          const std::function<void()>& meanwhile) = 0;
};

NamespaceAccess& systemNamespaceAccess();

// Everything read of one namespace before anything is written.
struct NamespaceReading {
    // The errno of opening or entering it; 0 when it was read.
    int enterError = 0;
    NamespaceDump dump{};
    // For each link, its far end when both ends confirmed each other.
    std::vector<std::optional<report::PeerInNamespace>> remotePeers{};
    // The containers, pods and machines whose processes are in it, pods
    // first, each group in name order (see owners::OwnerCensus). Their
    // texts are untrusted.
    std::vector<owners::Owner> owners{};
};

// What the report is made of, in the order of the discovery it was read
// for. It holds no descriptor.
struct HostReading {
    std::vector<NamespaceReading> namespaces{};
};

// Reads every namespace of `discovery` on a thread of its own, started in
// the current namespace, which it reads first, and confirms the veth pairs
// between them. The calling thread never changes namespace; where no
// thread can be started, it reads the current namespace alone. Throws
// nothing but std::bad_alloc, also when the reading thread ran out of
// memory.
HostReading readHost(const netns::Discovery& discovery, NamespaceAccess& access,
                     rtnetlink::SocketCalls& kernel);

// A discovery that tells `found` of each namespace as it is found.
using Discover = std::function<netns::Discovery(const netns::NamespaceListener& found)>;

// readHost for a discovery that has not been made yet: `discover` runs on
// the calling thread, and sets `discovery`, while each namespace it finds
// is read on the reading thread; then `afterwards` runs on the calling
// thread while the reading ends. The readings are in the order of
// `discovery`. A namespace is read as discovery first found it (and tried
// again with all it found where it could not be entered then).
HostReading discoverAndReadHost(netns::Discovery& discovery, const Discover& discover,
                                const std::function<void()>& afterwards, NamespaceAccess& access,
                                rtnetlink::SocketCalls& kernel);

// "Network namespace INODE[, current][, PATH[ (mount namespace of pid
// P)]...]: PROCESSES", unstyled and without its newline; paths and process
// names escaped for a header.
std::string headerLine(const netns::NetworkNamespace& space, bool allProcessesSeen = true);

// The "Not shown:" lines of `uninspected`, each with its newline: one per
// kind and reason. "" when everything was inspected.
std::string notShownLines(const netns::Uninspected& uninspected);

// What a peer line in another namespace says that `space` is known by: the
// owner line of its first owner, or else its first mount path escaped as
// the header escapes it; "" when it has neither.
std::string namespaceLabel(const netns::NetworkNamespace& space, const NamespaceReading& reading);

// What the peer line of veth `i` of `reading` says: its far end, without
// a label, where both ends confirmed each other; else what `peers`, made
// from the same links, finds in the namespace.
report::PeerLine peerOf(const NamespaceReading& reading, const report::LocalPeers& peers,
                        std::size_t i);

// The name of each link's master, from the same namespace's list; "" where
// it has none or the master is not in the list. Views into `links`.
std::vector<std::string_view> masterNames(const std::vector<rtnetlink::LinkRecord>& links);

// Writes the whole report of `reading` to `fd`: each namespace under its
// header and the lines of its owners, then the line of a discovery failure, then the "Not shown:"
// lines. The sections go out in writes of whole sections. Without a
// `profile`, the process-wide one is used. Returns the exit status: 0 for a
// whole report, 1 when an error line or a "Not shown:" line was written.
int writeHostReport(const netns::Discovery& discovery, const HostReading& reading,
                    const report::ReportStyles& styles, int fd,
                    std::optional<styling::ColourProfile> profile = std::nullopt);

// The line that ends a report cut short for want of memory; it allocates
// nothing.
void writeOutOfMemoryLine(int fd) noexcept;

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// The host reading: every namespace that discovery finds, dumped from a
// thread of its own while discovery goes on, and the veth pairs between them
// confirmed.
#pragma once

#include <functional>

#include "hostreport/host_reading.h"
#include "hostreport/namespace_access.h"
#include "netns/namespaces.h"
#include "rtnetlink/exchange.h"
#include "rtnetlink/socket_calls.h"

namespace linkreport::hostreport {

// A namespace is dumped again while its link or address dump comes back
// interrupted, up to this many times in all.
inline constexpr int dumpAttempts = 3;

// One RTM_GETLINK dump (without the counters, which the blocks do not
// show) and one IPv4 RTM_GETADDR dump of the namespace this process is in,
// on the socket of `session`, both made again while either comes back
// interrupted. A link dump that fails otherwise is not followed
// by an address dump.
NamespaceDump dumpNamespace(rtnetlink::ExchangeSession& session);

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

}  // namespace linkreport::hostreport

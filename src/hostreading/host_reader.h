// SPDX-License-Identifier: MIT
// The host reading: every namespace that discovery finds, dumped from a
// thread of its own while discovery goes on, and the veth pairs between them
// confirmed.
#pragma once

#include <chrono>
#include <functional>

#include "hostreading/host_reading.h"
#include "hostreading/namespace_access.h"
#include "netns/namespaces.h"
#include "rtnetlink/exchange.h"
#include "rtnetlink/socket_calls.h"

namespace linkreport::hostreport {

// A namespace is dumped again while its link or address dump comes back
// interrupted, up to this many times in all, and no attempt begins once its
// dumps have taken namespaceRetryTime: anyone who keeps changing a
// namespace's links or addresses interrupts every dump of it.
inline constexpr int dumpAttempts = 3;
inline constexpr std::chrono::milliseconds namespaceRetryTime{1000};
// A run makes at most runRetries attempts after the first of a namespace, and
// begins none once they have taken runRetryTime together.
inline constexpr int runRetries = 64;
inline constexpr std::chrono::milliseconds runRetryTime{3000};

// What a run has left for dumping namespaces again, measured on the clock
// of `kernel`.
class RetryBudget {
public:
    explicit RetryBudget(rtnetlink::SocketCalls& kernel) : kernel_(kernel) {}

    std::chrono::steady_clock::time_point now() { return kernel_.now(); }
    bool left() const { return retries_ < runRetries && spent_ < runRetryTime; }
    // An attempt after a namespace's first, and the time it took.
    void spend(std::chrono::nanoseconds took) {
        ++retries_;
        spent_ += took;
    }

private:
    rtnetlink::SocketCalls& kernel_;
    int retries_ = 0;
    std::chrono::nanoseconds spent_{};
};

// One RTM_GETLINK dump (with the counters) and one RTM_GETADDR dump of
// IPv4 and IPv6 of the namespace this process is in, on the socket of
// `session`, both made again while either comes back interrupted, within
// the bounds above and what is left of `budget`. A link dump that fails
// otherwise is not followed by an address dump.
NamespaceDump dumpNamespace(rtnetlink::ExchangeSession& session, RetryBudget& budget);

// Drops from `discovery` and `reading` alike each namespace that went away
// during the run (opening or entering it failed with ENOENT or ESRCH: it,
// or every holder it was found by, is gone): it can hold no fault, and
// nothing of it was lost.
void dropNamespacesGone(netns::Discovery& discovery, HostReading& reading);

// A discovery that tells `found` of each namespace as it is found.
using Discover = std::function<netns::Discovery(const netns::NamespaceListener& found)>;

// Runs `discover` on the calling thread, which sets `discovery` and never
// changes namespace, while a thread of its own, started in the current
// namespace, reads that one and then each namespace as it is found; then
// `afterwards` runs on the calling thread while the reading ends, and the
// veth pairs between the namespaces are confirmed. The readings are in the
// order of `discovery`. A namespace is read as discovery first found it (and
// tried again with all it found where it could not be entered then); one
// found only in the whole discovery is read once it is there. Where no
// thread can be started, the current namespace alone is read. Throws
// nothing but std::bad_alloc, also when the reading thread ran out of memory.
HostReading discoverAndReadHost(netns::Discovery& discovery, const Discover& discover,
                                const std::function<void()>& afterwards, NamespaceAccess& access,
                                rtnetlink::SocketCalls& kernel);

}  // namespace linkreport::hostreport

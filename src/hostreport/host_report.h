// SPDX-License-Identifier: MIT
// The host-wide report: every network namespace that discovery found, each
// under its header line and with the blocks that linkreport would print in
// it, the far end of every veth pair between them named.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netns/namespaces.h"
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

// Runs `work` inside the namespace of `target` and returns home before it
// returns; 0, or the negated errno of entering, with `work` not run. The
// program passes HomeNamespace::runInside.
using Enter = std::function<int(const netns::UniqueFd& target, const std::function<void()>& work)>;

// "Network namespace INODE[, current][, PATH...]: PROCESSES", unstyled and
// without its newline; paths and process names escaped as link names are.
std::string headerLine(const netns::NetworkNamespace& space);

// The line about processes whose namespace could not be read, with its
// newline; "" when there are none.
std::string notShownLine(const netns::Discovery& discovery);

// Reads every namespace of `discovery` (every other one through `enter`,
// then the current one where this process is), resolves the veth pairs
// between them, and only then writes the whole report to `fd`, in the
// order of `discovery`, so that no line is written from inside another
// namespace. The sections go out in writes of whole sections. Without a
// `profile`, the process-wide one is used. Every failure becomes a line of
// the report.
void writeHostReport(const netns::Discovery& discovery, const Enter& enter,
                     rtnetlink::SocketCalls& kernel, const report::ReportStyles& styles, int fd,
                     std::optional<styling::ColourProfile> profile = std::nullopt);

}  // namespace linkreport::hostreport

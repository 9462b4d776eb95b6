// SPDX-License-Identifier: MIT
// The link dump: every network link of the current network namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rtnetlink/exchange.h"
#include "rtnetlink/query_error.h"
#include "rtnetlink/socket_calls.h"

namespace linkreport::rtnetlink {

// One link as one RTM_NEWLINK message describes it. Every field holds its
// default when the message lacks its source; texts are the kernel's bytes
// less the terminating byte.
struct LinkRecord {
    std::int64_t index = 0;
    std::string name{};
    // Empty when the kernel's address is absent or all zeros.
    std::vector<std::uint8_t> hardwareAddress{};
    std::uint32_t mtu = 0;
    bool up = false;
    // IFLA_LINK as sent (it may be numbered in another namespace), 0 when
    // absent.
    std::int64_t parentIndex = 0;
    std::string kind = "device";
    // IFLA_LINK_NETNSID: present when the other end of the link lives in
    // another namespace, whose number (in this namespace's table) it is.
    // `parentIndex` then counts in that namespace, not in this one.
    std::optional<std::int32_t> linkNetnsId{};
    // IFLA_MASTER: the index of the bridge, bond or VRF this link is a port
    // of, in this namespace; 0 when absent.
    std::int64_t masterIndex = 0;

    friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

struct LinkList {
    std::vector<LinkRecord> links{};
    // With an error the list is empty, except for the interrupted-dump
    // error, which comes with every record of the dump.
    MaybeError error{};
};

// Decodes one RTM_NEWLINK payload (the bytes behind the netlink header).
std::variant<LinkRecord, QueryError> parseLink(std::span<const std::uint8_t> payload);

// One RTM_GETLINK dump, in the kernel's order.
LinkList listLinks(SocketCalls& calls);
// Whether the kernel sends each link's counters (IFLA_STATS, IFLA_STATS64
// and the per-family ones), which no record keeps. Gathering them is most
// of the kernel's work for a veth or a bridge port, and the messages are
// half as long without them.
enum class Counters { sent, skipped };

// The same dump on the socket of `session`, with or without the counters.
LinkList listLinks(ExchangeSession& session, Counters counters = Counters::sent);

}  // namespace linkreport::rtnetlink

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

// The first eight counters of IFLA_STATS64 (struct rtnl_link_stats64).
struct LinkCounters {
    std::uint64_t rxPackets = 0;
    std::uint64_t txPackets = 0;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::uint64_t rxErrors = 0;
    std::uint64_t txErrors = 0;
    std::uint64_t rxDropped = 0;
    std::uint64_t txDropped = 0;

    friend bool operator==(const LinkCounters&, const LinkCounters&) = default;
};

// A bridge port's switches, from its IFLA_INFO_SLAVE_DATA (IFLA_BRPORT_*).
// Each is none when the kernel did not send it.
struct BridgePortData {
    // One of the BR_STATE_* values.
    std::optional<std::uint8_t> state{};
    std::optional<std::uint16_t> priority{};
    std::optional<std::uint32_t> cost{};
    // IFLA_BRPORT_MODE: hairpin mode.
    std::optional<bool> hairpin{};
    std::optional<bool> guard{};
    std::optional<bool> protect{};
    std::optional<bool> fastLeave{};
    std::optional<bool> learning{};
    std::optional<bool> unicastFlood{};
    std::optional<bool> multicastFlood{};
    std::optional<bool> broadcastFlood{};
    std::optional<bool> proxyArp{};
    std::optional<bool> isolated{};
    std::optional<bool> neighbourSuppress{};

    friend bool operator==(const BridgePortData&, const BridgePortData&) = default;
};

// A bridge's switches, from its IFLA_INFO_DATA (IFLA_BR_*).
struct BridgeData {
    // IFLA_BR_STP_STATE: 0 off, 1 the kernel's STP, 2 a user-space one.
    std::optional<std::uint32_t> stpState{};
    std::optional<bool> vlanFiltering{};
    std::optional<bool> nfCallIptables{};
    std::optional<bool> nfCallIp6tables{};
    std::optional<bool> nfCallArptables{};

    friend bool operator==(const BridgeData&, const BridgeData&) = default;
};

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
    // IFLA_OPERSTATE, one of the IF_OPER_* values; IF_OPER_UNKNOWN (0)
    // when absent.
    std::uint8_t operState = 0;
    // IFF_LOWER_UP of ifi_flags.
    bool carrier = false;
    // IFLA_CARRIER_CHANGES, 0 when absent.
    std::uint32_t carrierChanges = 0;
    // From the IFLA_INFO_DATA of a "vlan" and a "vxlan": IFLA_VLAN_ID,
    // IFLA_VXLAN_ID, and IFLA_VXLAN_LINK (the underlay, numbered like
    // `parentIndex`; 0 when absent).
    std::optional<std::uint16_t> vlanId{};
    std::optional<std::uint32_t> vni{};
    std::int64_t underlayIndex = 0;
    // IFLA_VXLAN_GROUP6 or IFLA_VXLAN_LOCAL6 present: the VXLAN's packets
    // travel over IPv6. With neither, as with no address at all, the
    // kernel sends them over IPv4.
    bool ipv6Underlay = false;
    // None when the dump skipped the counters.
    std::optional<LinkCounters> counters{};
    // A bridge's port (IFLA_INFO_SLAVE_KIND "bridge" with its data), and a
    // bridge; none for every other link.
    std::optional<BridgePortData> bridgePort{};
    std::optional<BridgeData> bridge{};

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
// The same dump on the socket of `session`.
LinkList listLinks(ExchangeSession& session);

}  // namespace linkreport::rtnetlink

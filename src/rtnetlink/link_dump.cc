// SPDX-License-Identifier: MIT
#include "rtnetlink/link_dump.h"

#include <net/if.h>

#include <linux/if.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "rtnetlink/attributes.h"
#include "rtnetlink/exchange.h"
#include "rtnetlink/request.h"
#include "rtnetlink/wire.h"

namespace linkreport::rtnetlink {
namespace {

constexpr std::size_t linkHeaderSize = 16;  // ifinfomsg

constexpr std::size_t countersSize = 8 * sizeof(std::uint64_t);

constexpr std::size_t ipv6Size = 16;  // struct in6_addr

// The value as a T, none when it is too short.
template <typename T>
std::optional<T> valueOf(std::span<const std::uint8_t> value) {
    if (value.size() < sizeof(T)) return std::nullopt;
    return wire::read<T>(value, 0);
}

// A u8 switch as a bool, none when it is too short.
std::optional<bool> switchOf(std::span<const std::uint8_t> value) {
    const auto raw = valueOf<std::uint8_t>(value);
    if (!raw) return std::nullopt;
    return *raw != 0;
}

// The nested runs carry the type's flag bits where an AF_BRIDGE dump
// repeats them, so the number is read without them.
std::uint16_t plainType(const RouteAttribute& attribute) {
    return attribute.type & NLA_TYPE_MASK;
}

// The IFLA_BRPORT_* run of a bridge port; a fault in it, as in the kind
// data, only leaves the fields unset.
BridgePortData bridgePortOf(std::span<const std::uint8_t> data) {
    BridgePortData port;
    const std::pair<std::uint16_t, std::optional<bool> BridgePortData::*> switches[] = {
        {IFLA_BRPORT_MODE, &BridgePortData::hairpin},
        {IFLA_BRPORT_GUARD, &BridgePortData::guard},
        {IFLA_BRPORT_PROTECT, &BridgePortData::protect},
        {IFLA_BRPORT_FAST_LEAVE, &BridgePortData::fastLeave},
        {IFLA_BRPORT_LEARNING, &BridgePortData::learning},
        {IFLA_BRPORT_UNICAST_FLOOD, &BridgePortData::unicastFlood},
        {IFLA_BRPORT_MCAST_FLOOD, &BridgePortData::multicastFlood},
        {IFLA_BRPORT_BCAST_FLOOD, &BridgePortData::broadcastFlood},
        {IFLA_BRPORT_PROXYARP, &BridgePortData::proxyArp},
        {IFLA_BRPORT_ISOLATED, &BridgePortData::isolated},
        {IFLA_BRPORT_NEIGH_SUPPRESS, &BridgePortData::neighbourSuppress},
    };
    forEachAttribute(data, [&](const RouteAttribute& attribute) {
        const std::uint16_t type = plainType(attribute);
        if (type == IFLA_BRPORT_STATE) port.state = valueOf<std::uint8_t>(attribute.value);
        if (type == IFLA_BRPORT_PRIORITY) port.priority = valueOf<std::uint16_t>(attribute.value);
        if (type == IFLA_BRPORT_COST) port.cost = valueOf<std::uint32_t>(attribute.value);
        for (const auto& [switchType, field] : switches) {
            if (type == switchType) port.*field = switchOf(attribute.value);
        }
    });
    return port;
}

// The IFLA_BR_* run of a bridge.
BridgeData bridgeOf(std::span<const std::uint8_t> data) {
    BridgeData bridge;
    const std::pair<std::uint16_t, std::optional<bool> BridgeData::*> switches[] = {
        {IFLA_BR_VLAN_FILTERING, &BridgeData::vlanFiltering},
        {IFLA_BR_NF_CALL_IPTABLES, &BridgeData::nfCallIptables},
        {IFLA_BR_NF_CALL_IP6TABLES, &BridgeData::nfCallIp6tables},
        {IFLA_BR_NF_CALL_ARPTABLES, &BridgeData::nfCallArptables},
    };
    forEachAttribute(data, [&](const RouteAttribute& attribute) {
        const std::uint16_t type = plainType(attribute);
        if (type == IFLA_BR_STP_STATE) bridge.stpState = valueOf<std::uint32_t>(attribute.value);
        for (const auto& [switchType, field] : switches) {
            if (type == switchType) bridge.*field = switchOf(attribute.value);
        }
    });
    return bridge;
}

// What IFLA_INFO_DATA tells of a VLAN or a VXLAN. The kernel never sends
// it malformed, and a link report that worked without it must not fail
// for it, so a fault in it only leaves the fields unset.
void readKindData(std::span<const std::uint8_t> data, LinkRecord& link) {
    if (link.kind == "vlan") {
        forEachAttribute(data, [&](const RouteAttribute& attribute) {
            if (attribute.type == IFLA_VLAN_ID)
                link.vlanId = valueOf<std::uint16_t>(attribute.value);
        });
    } else if (link.kind == "vxlan") {
        forEachAttribute(data, [&](const RouteAttribute& attribute) {
            if (attribute.type == IFLA_VXLAN_ID) {
                link.vni = valueOf<std::uint32_t>(attribute.value);
            } else if (attribute.type == IFLA_VXLAN_LINK) {
                link.underlayIndex = valueOf<std::uint32_t>(attribute.value).value_or(0);
            } else if (attribute.type == IFLA_VXLAN_GROUP6 || attribute.type == IFLA_VXLAN_LOCAL6) {
                link.ipv6Underlay = link.ipv6Underlay || attribute.value.size() == ipv6Size;
            }
        });
    } else if (link.kind == "bridge") {
        link.bridge = bridgeOf(data);
    }
}

// The kind and its data from the nested IFLA_LINKINFO run; the kind stays
// as it was when the run names none. False when the run is malformed.
bool readLinkInfo(std::span<const std::uint8_t> value, LinkRecord& link) {
    std::optional<std::span<const std::uint8_t>> data;
    std::optional<std::span<const std::uint8_t>> portData;
    std::string portKind;
    const bool whole = forEachAttribute(value, [&](const RouteAttribute& attribute) {
        if (attribute.type == IFLA_INFO_KIND) link.kind = wire::textLessLastByte(attribute.value);
        if (attribute.type == IFLA_INFO_DATA) data = attribute.value;
        if (attribute.type == IFLA_INFO_SLAVE_KIND)
            portKind = wire::textLessLastByte(attribute.value);
        if (attribute.type == IFLA_INFO_SLAVE_DATA) portData = attribute.value;
    });
    // The data is read for the kind, whichever of the two came first.
    if (whole && data) readKindData(*data, link);
    if (whole && portData && portKind == "bridge") link.bridgePort = bridgePortOf(*portData);
    return whole;
}

LinkCounters countersOf(std::span<const std::uint8_t> value) {
    LinkCounters counters;
    std::uint64_t* const fields[] = {&counters.rxPackets, &counters.txPackets, &counters.rxBytes,
                                     &counters.txBytes,   &counters.rxErrors,  &counters.txErrors,
                                     &counters.rxDropped, &counters.txDropped};
    for (std::size_t i = 0; i < std::size(fields); ++i)
        *fields[i] = wire::read<std::uint64_t>(value, i * sizeof(std::uint64_t));
    return counters;
}

// Takes one top-level attribute into `link`; false when its value cannot be
// read, which fails the message.
bool takeAttribute(const RouteAttribute& attribute, LinkRecord& link) {
    const auto value = attribute.value;
    switch (attribute.type) {
        case IFLA_ADDRESS:
            if (std::any_of(value.begin(), value.end(), [](auto b) { return b != 0; })) {
                link.hardwareAddress.assign(value.begin(), value.end());
            }
            return true;
        case IFLA_IFNAME:
            link.name = wire::textLessLastByte(value);
            return true;
        case IFLA_MTU:
            if (value.size() < 4) return false;
            link.mtu = wire::read<std::uint32_t>(value, 0);
            return true;
        case IFLA_LINK:
            if (value.size() < 4) return false;
            link.parentIndex = wire::read<std::uint32_t>(value, 0);
            return true;
        case IFLA_MASTER:
            if (value.size() < 4) return false;
            link.masterIndex = wire::read<std::uint32_t>(value, 0);
            return true;
        case IFLA_LINK_NETNSID:
            if (value.size() < 4) return false;
            link.linkNetnsId = wire::read<std::int32_t>(value, 0);
            return true;
        case IFLA_LINKINFO:
            return readLinkInfo(value, link);
        // The fields below are newer than the link report: a value too
        // short for them leaves them unset rather than fail the dump.
        case IFLA_OPERSTATE:
            link.operState = valueOf<std::uint8_t>(value).value_or(0);
            return true;
        case IFLA_CARRIER_CHANGES:
            link.carrierChanges = valueOf<std::uint32_t>(value).value_or(0);
            return true;
        case IFLA_STATS64:
            if (value.size() >= countersSize) link.counters = countersOf(value);
            return true;
        default:
            return true;
    }
}

// Decodes each payload as it arrives. The first that fails to decode fails
// the whole dump, so the payloads behind it are not decoded.
class LinkSink final : public PayloadSink {
public:
    void startRun() override {
        links.clear();
        failure.reset();
    }
    void takePayload(std::span<const std::uint8_t> payload) override {
        if (failure) return;
        auto parsed = parseLink(payload);
        if (auto* error = std::get_if<QueryError>(&parsed)) {
            failure = std::move(*error);
            return;
        }
        links.push_back(std::move(std::get<LinkRecord>(parsed)));
    }

    std::vector<LinkRecord> links;
    MaybeError failure;
};

}  // namespace

std::variant<LinkRecord, QueryError> parseLink(std::span<const std::uint8_t> payload) {
    if (payload.size() < linkHeaderSize) return systemError(EINVAL);
    LinkRecord link;
    link.index = wire::read<std::int32_t>(payload, 4);
    const auto flags = wire::read<std::uint32_t>(payload, 8);
    link.up = (flags & IFF_UP) != 0;
    link.carrier = (flags & IFF_LOWER_UP) != 0;

    // The walk checks the whole run, so a malformed attribute fails the
    // message even behind the ones the record needs.
    bool readable = true;
    const bool whole =
        forEachAttribute(payload.subspan(linkHeaderSize), [&](const RouteAttribute& attribute) {
            readable = readable && takeAttribute(attribute, link);
        });
    if (!whole || !readable) return systemError(EINVAL);
    return link;
}

namespace {

// The link dump, run by `run(request, sink)` on whichever socket it uses.
template <typename Run>
LinkList dumpLinks(Run run) {
    RequestMessage request = newRequest(RTM_GETLINK, NLM_F_DUMP);
    const std::uint8_t header[linkHeaderSize] = {};
    appendPayload(request, header);
    std::vector<std::uint8_t> filter;
    wire::append(filter, std::uint32_t{RTEXT_FILTER_VF});
    appendPayload(request, encodeAttribute(IFLA_EXT_MASK, filter));

    LinkSink sink;
    MaybeError error = run(request, sink);
    if (error && !error->interruptedDump) return LinkList{{}, std::move(error)};
    if (sink.failure) return LinkList{{}, std::move(sink.failure)};
    return LinkList{std::move(sink.links), std::move(error)};
}

}  // namespace

LinkList listLinks(SocketCalls& calls) {
    return dumpLinks([&](RequestMessage& request, PayloadSink& sink) {
        return exchange(request, NETLINK_ROUTE, RTM_NEWLINK, sink, calls);
    });
}

LinkList listLinks(ExchangeSession& session) {
    return dumpLinks([&](RequestMessage& request, PayloadSink& sink) {
        return session.exchange(request, RTM_NEWLINK, sink);
    });
}

}  // namespace linkreport::rtnetlink

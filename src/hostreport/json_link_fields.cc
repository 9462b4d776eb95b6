// SPDX-License-Identifier: MIT
#include "hostreport/json_link_fields.h"

#include <sys/socket.h>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <charconv>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "hostreport/host_texts.h"
#include "text/text_forms.h"

namespace linkreport::hostreport {
namespace {

void key(Writer& json, std::string_view name) {
    json.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

// Text that is ASCII by construction.
void asciiString(Writer& json, std::string_view text) {
    json.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void writeScope(Writer& json, std::string& scratch, std::uint8_t scope) {
    switch (scope) {
        case RT_SCOPE_UNIVERSE:
            return asciiString(json, "global");
        case RT_SCOPE_SITE:
            return asciiString(json, "site");
        case RT_SCOPE_LINK:
            return asciiString(json, "link");
        case RT_SCOPE_HOST:
            return asciiString(json, "host");
        case RT_SCOPE_NOWHERE:
            return asciiString(json, "nowhere");
        default:
            scratch.clear();
            report::appendDecimal(scratch, scope);
            asciiString(json, scratch);
    }
}

template <typename T>
void optionalValue(Writer& json, const std::optional<T>& value) {
    if (!value) {
        json.Null();
    } else if constexpr (std::is_same_v<T, bool>) {
        json.Bool(*value);
    } else {
        json.Uint(*value);
    }
}

template <typename T>
void optionalMember(Writer& json, std::string_view name, const std::optional<T>& value) {
    key(json, name);
    optionalValue(json, value);
}

}  // namespace

void writeBridgeFields(Writer& json, const rtnetlink::LinkRecord& link) {
    key(json, "bridgePort");
    if (const auto& port = link.bridgePort) {
        json.StartObject();
        key(json, "state");
        if (port->state) {
            asciiString(json, bridgePortStateName(*port->state));
        } else {
            json.Null();
        }
        optionalMember(json, "priority", port->priority);
        optionalMember(json, "cost", port->cost);
        optionalMember(json, "hairpin", port->hairpin);
        optionalMember(json, "guard", port->guard);
        optionalMember(json, "protect", port->protect);
        optionalMember(json, "fastLeave", port->fastLeave);
        optionalMember(json, "learning", port->learning);
        optionalMember(json, "unicastFlood", port->unicastFlood);
        optionalMember(json, "multicastFlood", port->multicastFlood);
        optionalMember(json, "broadcastFlood", port->broadcastFlood);
        optionalMember(json, "proxyArp", port->proxyArp);
        optionalMember(json, "isolated", port->isolated);
        optionalMember(json, "neighbourSuppress", port->neighbourSuppress);
        json.EndObject();
    } else {
        json.Null();
    }
    key(json, "bridge");
    if (const auto& bridge = link.bridge) {
        json.StartObject();
        optionalMember(json, "stpState", bridge->stpState);
        optionalMember(json, "vlanFiltering", bridge->vlanFiltering);
        optionalMember(json, "nfCallIptables", bridge->nfCallIptables);
        optionalMember(json, "nfCallIp6tables", bridge->nfCallIp6tables);
        optionalMember(json, "nfCallArptables", bridge->nfCallArptables);
        json.EndObject();
    } else {
        json.Null();
    }
}

void writeLinkState(Writer& json, const rtnetlink::LinkRecord& link) {
    key(json, "operState");
    asciiString(json, operStateLowerName(link.operState));
    key(json, "carrier");
    json.Bool(link.carrier);
    key(json, "carrierChanges");
    json.Uint(link.carrierChanges);
}

void writeCounters(Writer& json, const std::optional<rtnetlink::LinkCounters>& counters) {
    key(json, "counters");
    if (!counters) {
        json.Null();
        return;
    }
    json.StartObject();
    const std::pair<std::string_view, std::uint64_t> fields[] = {
        {"rxBytes", counters->rxBytes},   {"rxPackets", counters->rxPackets},
        {"rxErrors", counters->rxErrors}, {"rxDropped", counters->rxDropped},
        {"txBytes", counters->txBytes},   {"txPackets", counters->txPackets},
        {"txErrors", counters->txErrors}, {"txDropped", counters->txDropped},
    };
    for (const auto& [field, value] : fields) {
        key(json, field);
        json.Uint64(value);
    }
    json.EndObject();
}

void writeAddressDetail(Writer& json, std::string& scratch,
                        const rtnetlink::AddressRecord& address) {
    const bool inet6 = address.family == AF_INET6;
    json.StartObject();
    key(json, "family");
    asciiString(json, inet6 ? "inet6" : "inet");
    const auto& network = address.network;
    const bool whole = network && network->mask &&
                       network->address.size() == (inet6 ? std::size_t{16} : std::size_t{4});
    unsigned prefixLength = 0;
    key(json, "address");
    if (whole) {
        // The text's network up to its slash, and the length behind it.
        scratch.clear();
        if (inet6) {
            report::appendIpv6NetworkText(scratch, network);
        } else {
            report::appendNetworkText(scratch, network);
        }
        const std::size_t slash = scratch.rfind('/');
        std::from_chars(scratch.data() + slash + 1, scratch.data() + scratch.size(), prefixLength);
        scratch.resize(slash);
        asciiString(json, scratch);
    } else {
        json.Null();
    }
    key(json, "prefixLength");
    if (whole) {
        json.Uint(prefixLength);
    } else {
        json.Null();
    }
    key(json, "scope");
    writeScope(json, scratch, address.scope);
    key(json, "flags");
    json.StartArray();
    for (const auto& [flag, word] : report::addressFlagNames) {
        if ((address.flags & flag) == 0) continue;
        // One bit, two names: IFA_F_SECONDARY for IPv4, IFA_F_TEMPORARY for
        // IPv6.
        asciiString(json, flag == IFA_F_SECONDARY && inet6 ? "temporary" : word);
    }
    json.EndArray();
    json.EndObject();
}

}  // namespace linkreport::hostreport

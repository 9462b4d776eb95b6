// SPDX-License-Identifier: MIT
// Readable GoogleTest failure output for the query values. Include it in a
// test file that compares QueryError, LinkRecord or AddressRecord values;
// GoogleTest finds these by argument-dependent lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "rtnetlink/address_dump.h"
#include "rtnetlink/link_dump.h"
#include "rtnetlink/query_error.h"

namespace linkreport::rtnetlink {

// Writes each query value on one line to the stream GoogleTest hands in. The PrintTo overloads
// print the fields and pass byte ranges to printBytes, directly or through printNetwork, which
// shows them as spaced hex pairs in brackets, so an empty range prints as [].
inline void printBytes(std::span<const std::uint8_t> bytes, std::ostream* out) {
    static constexpr char digits[] = "0123456789abcdef";
    *out << '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) *out << ' ';
        *out << digits[bytes[i] >> 4] << digits[bytes[i] & 0xF];
    }
    *out << ']';
}

inline void PrintTo(const QueryError& error, std::ostream* out) {
    *out << "QueryError{\"" << error.text << "\", systemCode " << error.systemCode
         << (error.interruptedDump ? ", interrupted" : "") << '}';
}

inline void PrintTo(const LinkRecord& link, std::ostream* out) {
    *out << "LinkRecord{index " << link.index << ", name \"" << link.name << "\", address ";
    printBytes(link.hardwareAddress, out);
    *out << ", mtu " << link.mtu << (link.up ? ", up" : ", down") << ", parent " << link.parentIndex
         << ", kind \"" << link.kind << '"';
    if (link.linkNetnsId) *out << ", netnsid " << *link.linkNetnsId;
    if (link.masterIndex != 0) *out << ", master " << link.masterIndex;
    *out << ", operstate " << static_cast<int>(link.operState)
         << (link.carrier ? ", carrier" : ", no carrier") << ", carrier changes "
         << link.carrierChanges;
    if (link.vlanId) *out << ", vlan " << *link.vlanId;
    if (link.vni) *out << ", vni " << *link.vni;
    if (link.underlayIndex != 0) *out << ", underlay " << link.underlayIndex;
    if (link.ipv6Underlay) *out << " over IPv6";
    if (const auto& c = link.counters) {
        *out << ", rx " << c->rxPackets << '/' << c->rxBytes << '/' << c->rxErrors << '/'
             << c->rxDropped << ", tx " << c->txPackets << '/' << c->txBytes << '/' << c->txErrors
             << '/' << c->txDropped;
    }
    *out << '}';
}

// Address and mask are both shown as raw bytes, for example [0a 00 00 01]/[ff ff ff 00]. A missing
// network prints "none", and a network without a mask still prints its address.
inline void printNetwork(const std::optional<Network>& network, std::ostream* out) {
    if (!network) {
        *out << "none";
        return;
    }
    printBytes(network->address, out);
    *out << '/';
    if (network->mask) {
        printBytes(*network->mask, out);
    } else {
        *out << "no mask";
    }
}

inline void PrintTo(const AddressRecord& record, std::ostream* out) {
    *out << "AddressRecord{network ";
    printNetwork(record.network, out);
    *out << ", link " << record.linkIndex << ", family " << static_cast<int>(record.family)
         << ", scope " << static_cast<int>(record.scope) << ", flags " << record.flags << '}';
}

}  // namespace linkreport::rtnetlink

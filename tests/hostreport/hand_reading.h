// SPDX-License-Identifier: MIT
// Host readings made by hand, for the tests of the writers: what discovery
// found and what was read of it, without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostreport/host_reading.h"
#include "netns/namespaces.h"
#include "pairing/veth_pairs.h"
#include "rtnetlink/link_dump.h"

namespace linkreport::hostreport::hand {

using netns::Discovery;
using netns::NetworkNamespace;
using rtnetlink::LinkRecord;

// A host made by hand: what discovery found and what was read of it.
struct Host {
    Discovery discovery;
    HostReading reading;

    NetworkNamespace& space(std::uint64_t inode, bool current = false) {
        NetworkNamespace& made = discovery.namespaces.emplace_back();
        if (inode != 0) made.id = netns::NamespaceId{.device = 4, .inode = inode};
        made.current = current;
        reading.namespaces.emplace_back();
        return made;
    }

    NamespaceReading& last() { return reading.namespaces.back(); }

    // A link of the last namespace, with its addresses (none for one
    // without a network) and its far end when that was confirmed elsewhere.
    LinkRecord& link(LinkRecord record,
                     std::vector<std::optional<rtnetlink::Network>> networks = {},
                     std::optional<pairing::PeerInNamespace> far = std::nullopt) {
        NamespaceReading& space = last();
        space.dump.links.links.push_back(std::move(record));
        space.remotePeers.push_back(std::move(far));
        auto& addresses = space.dump.addresses.addresses.emplace_back();
        for (auto& network : networks)
            addresses.push_back({.network = std::move(network)});
        return space.dump.links.links.back();
    }
};

// A.B.C.D/LENGTH.
inline rtnetlink::Network net(std::vector<std::uint8_t> address, unsigned length) {
    std::vector<std::uint8_t> mask(4);
    for (unsigned bit = 0; bit < length; ++bit)
        mask[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
    return {std::move(address), std::move(mask)};
}

inline LinkRecord veth(std::int64_t index, std::string name, std::int64_t parent,
                       std::optional<std::int32_t> netnsId = std::nullopt) {
    return {.index = index,
            .name = std::move(name),
            .hardwareAddress = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(index)},
            .mtu = 1500,
            .up = true,
            .parentIndex = parent,
            .kind = "veth",
            .linkNetnsId = netnsId};
}

inline const LinkRecord loopback{.index = 1, .name = "lo", .mtu = 65536, .up = true};

// Names with every class the escape knows: controls, DEL, C1, what
// reorders or hides text, invalid UTF-8, and the JSON specials.
// U+202E is one of the names.
// NOLINTBEGIN(misc-misleading-bidirectional)
inline const std::vector<std::string> hostileNames{
    "a\x1b[31mb",      "del\x7f",      "c1\xc2\x85",      "rtl\xe2\x80\xae",     "zw\xe2\x80\x8b",
    "bom\xef\xbb\xbf", "\xcc\x81mark", "bad\xff\xfe",     "cut\xe2\x80",         "q\"uote",
    "back\\slash",     "a\\x1b",       "x), pid 1 (init", "/m, /run/netns/p: x", "caf\xc3\xa9"};
// NOLINTEND(misc-misleading-bidirectional)

}  // namespace linkreport::hostreport::hand

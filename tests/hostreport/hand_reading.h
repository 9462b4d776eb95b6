// SPDX-License-Identifier: MIT
// Host readings made by hand, for the tests of the writers: what discovery
// found and what was read of it, without a kernel.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostreport/host_model.h"
#include "hostreport/host_reading.h"
#include "netns/namespaces.h"
#include "pairing/veth_pairs.h"
#include "rtnetlink/link_dump.h"

namespace linkreport::hostreport::hand {

using netns::Discovery;
using netns::NetworkNamespace;
using rtnetlink::LinkRecord;

// A link by the position of its namespace in the reading and its own in
// that namespace's list.
struct End {
    std::size_t space;
    std::size_t link;
};

// A host made by hand: what discovery found and what was read of it, built
// a namespace and a link at a time; model() is what every writer takes.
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

    // A namespace that `processes` processes hold, bind-mounted at `mounts`.
    NetworkNamespace& heldSpace(std::uint64_t inode, std::size_t processes = 1,
                                std::vector<std::string> mounts = {}) {
        NetworkNamespace& made = space(inode);
        made.processCount = processes;
        for (auto& path : mounts)
            made.mountPaths.push_back(netns::MountPath{std::move(path), std::nullopt});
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

    // A link of namespace `space`, of MTU 1500 unless it says otherwise.
    End linkIn(std::size_t space, LinkRecord record) {
        auto& dump = reading.namespaces[space].dump;
        if (record.mtu == 0) record.mtu = 1500;
        dump.links.links.push_back(std::move(record));
        dump.addresses.addresses.emplace_back();
        reading.namespaces[space].remotePeers.emplace_back();
        return {space, dump.links.links.size() - 1};
    }

    LinkRecord& at(End end) { return reading.namespaces[end.space].dump.links.links[end.link]; }

    // A veth pair whose ends confirmed each other.
    std::pair<End, End> veth(std::size_t a, const std::string& nameA, std::size_t b,
                             const std::string& nameB, bool up = true) {
        const End first =
            linkIn(a, {.index = nextIndex(a), .name = nameA, .up = up, .kind = "veth"});
        const End second =
            linkIn(b, {.index = nextIndex(b), .name = nameB, .up = up, .kind = "veth"});
        at(first).parentIndex = at(second).index;
        at(second).parentIndex = at(first).index;
        if (a != b) {
            at(first).linkNetnsId = static_cast<std::int32_t>(b);
            at(second).linkNetnsId = static_cast<std::int32_t>(a);
            reading.namespaces[first.space].remotePeers[first.link] =
                pairing::PeerInNamespace{nameB, inode(b)};
            reading.namespaces[second.space].remotePeers[second.link] =
                pairing::PeerInNamespace{nameA, inode(a)};
        }
        return {first, second};
    }

    End bridge(std::size_t space, const std::string& name, std::uint32_t mtu = 1500) {
        return linkIn(
            space,
            {.index = nextIndex(space), .name = name, .mtu = mtu, .up = true, .kind = "bridge"});
    }

    void enslave(End port, End master) { at(port).masterIndex = at(master).index; }

    // An address of `end` in the form inet_pton reads, with a full mask.
    void address(End end, const std::string& text) {
        rtnetlink::AddressRecord record;
        record.family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
        std::vector<std::uint8_t> bytes(record.family == AF_INET ? 4 : 16);
        if (inet_pton(record.family, text.c_str(), bytes.data()) != 1) return;
        record.network = rtnetlink::Network{bytes, std::vector<std::uint8_t>(bytes.size(), 0xff)};
        record.linkIndex = at(end).index;
        reading.namespaces[end.space].dump.addresses.addresses[end.link].push_back(record);
    }

    std::uint64_t inode(std::size_t space) const { return discovery.namespaces[space].id->inode; }

    HostModel model(FindingsWanted wanted = FindingsWanted::yes) const {
        return modelOf(discovery, reading, wanted, maxLinks);
    }

    // As --max-links gives it.
    std::size_t maxLinks = noLinkLimit;

private:
    std::int64_t nextIndex(std::size_t space) const {
        return static_cast<std::int64_t>(reading.namespaces[space].dump.links.links.size()) + 2;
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

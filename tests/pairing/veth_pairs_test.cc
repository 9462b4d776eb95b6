// SPDX-License-Identifier: MIT
#include "pairing/veth_pairs.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace linkreport::pairing {
namespace {

using rtnetlink::LinkRecord;

LinkRecord veth(std::int64_t index, std::int64_t parent, std::optional<std::int32_t> nsid) {
    LinkRecord link;
    link.index = index;
    link.name = "v" + std::to_string(index);
    link.kind = "veth";
    link.parentIndex = parent;
    link.linkNetnsId = nsid;
    return link;
}

using Pairs = std::vector<std::pair<LinkRef, LinkRef>>;

const auto everyOneIdentified = [](std::size_t) { return true; };

// Namespace 0 holds v3 (far end index 2, nsid 0 there); namespace 1 holds
// v2 (far end index 3, nsid 5 there).
struct TwoEnds {
    CrossNamespacePairs pairs;
    std::vector<std::size_t> earlier;

    TwoEnds() {
        const std::vector<LinkRecord> first{veth(3, 2, 0)};
        const std::vector<LinkRecord> second{veth(2, 3, 5)};
        EXPECT_TRUE(pairs.add(0, first).empty());
        earlier = pairs.add(1, second);
    }
};

TEST(CrossNamespacePairsTest, EndsWhoseNumbersBothMatchArePaired) {
    TwoEnds host;
    EXPECT_EQ(host.earlier, std::vector<std::size_t>{0});
    EXPECT_EQ(host.pairs.laterPartners(0), std::vector<std::size_t>{1});
    EXPECT_TRUE(host.pairs.laterPartners(1).empty());
    host.pairs.setNumber(0, 1, 0);
    host.pairs.setNumber(1, 0, 5);
    EXPECT_EQ(host.pairs.confirmedPairs(everyOneIdentified),
              (Pairs{{LinkRef{0, 0}, LinkRef{1, 0}}}));
}

TEST(CrossNamespacePairsTest, NoPairWithoutBothNumbersOrAnIdentifiedNamespace) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::int32_t>> numbers;  // asker 0 or 1
        bool secondIdentified;
    };
    const Case cases[] = {
        {"NoNumbers", {}, true},
        {"OneSideOnly", {{0, 0}}, true},
        {"NumberGivenToAnotherNamespace", {{0, 0}, {1, 6}}, true},
        {"FarNamespaceUnknown", {{0, 0}, {1, 5}}, false},
    };
    for (const Case& c : cases) {
        TwoEnds host;
        for (const auto& [asker, nsid] : c.numbers)
            host.pairs.setNumber(asker, 1 - asker, nsid);
        const auto identified = [&c](std::size_t space) {
            return space == 0 || c.secondIdentified;
        };
        EXPECT_TRUE(host.pairs.confirmedPairs(identified).empty()) << c.name;
    }
}

TEST(CrossNamespacePairsTest, EndConfirmedWithTwoPartnersNamesNeither) {
    CrossNamespacePairs pairs;
    const std::vector<LinkRecord> host{veth(3, 2, 0)};
    const std::vector<LinkRecord> container{veth(2, 3, 7)};
    pairs.add(0, host);
    pairs.add(1, container);
    pairs.add(2, container);
    pairs.setNumber(0, 1, 0);
    pairs.setNumber(0, 2, 0);
    pairs.setNumber(1, 0, 7);
    pairs.setNumber(2, 0, 7);
    EXPECT_TRUE(pairs.confirmedPairs(everyOneIdentified).empty());
}

TEST(CrossNamespacePairsTest, LocalVethsAndMatchesWithinOneNamespaceAreNoCandidates) {
    CrossNamespacePairs pairs;
    const std::vector<LinkRecord> host{veth(3, 2, std::nullopt), veth(2, 3, std::nullopt)};
    EXPECT_TRUE(pairs.add(0, host).empty());
    const std::vector<LinkRecord> container{veth(2, 3, std::nullopt)};
    EXPECT_TRUE(pairs.add(1, container).empty());
    EXPECT_TRUE(pairs.laterPartners(0).empty());
}

TEST(LocalPeersTest, FirstOtherVethWhoseParentIsTheLink) {
    const std::vector<LinkRecord> links{veth(5, 6, std::nullopt), veth(6, 5, std::nullopt),
                                        veth(7, 7, std::nullopt), veth(8, 5, 0)};
    const LocalPeers peers(links);
    EXPECT_EQ(std::get<LocalPeer>(peers.peerOf(links[0])).name, "v6");
    EXPECT_EQ(std::get<LocalPeer>(peers.peerOf(links[1])).name, "v5");
    EXPECT_TRUE(std::holds_alternative<PeerUnknown>(peers.peerOf(links[2])));
    EXPECT_TRUE(std::holds_alternative<PeerUnknown>(peers.peerOf(links[3])));
}

TEST(LocalPeersTest, ProvenOnlyWhereEachNamesTheOther) {
    // v5 and v6 name each other; v7 names v5 too, listed first; v9 names
    // v8, which names v10.
    const std::vector<LinkRecord> links{veth(7, 5, std::nullopt), veth(5, 6, std::nullopt),
                                        veth(6, 5, std::nullopt), veth(8, 10, std::nullopt),
                                        veth(9, 8, std::nullopt), veth(10, 8, 0)};
    const LocalPeers peers(links);
    EXPECT_EQ(std::get<LocalPeer>(peers.peerOf(links[1])).name, "v7");
    EXPECT_EQ(peers.provenPeerOf(links[1]), std::optional<std::size_t>{2});
    EXPECT_EQ(peers.provenPeerOf(links[2]), std::optional<std::size_t>{1});
    EXPECT_EQ(peers.provenPeerOf(links[0]), std::nullopt);
    EXPECT_EQ(std::get<LocalPeer>(peers.peerOf(links[3])).name, "v9");
    EXPECT_EQ(peers.provenPeerOf(links[3]), std::nullopt);
    EXPECT_EQ(peers.provenPeerOf(links[5]), std::nullopt);
}

using Peers = std::vector<std::vector<std::optional<LinkRef>>>;

// The host (inode 100) holds v3, whose far end v2 is in namespace 200, and
// a local pair v5 and v6; namespace 200 holds lo and v2.
struct ReadHost {
    std::vector<LinkRecord> host{veth(3, 2, 0), veth(5, 6, std::nullopt), veth(6, 5, std::nullopt)};
    std::vector<std::optional<PeerInNamespace>> hostFar{PeerInNamespace{"v2", 200}, {}, {}};
    std::vector<LinkRecord> container{LinkRecord{.index = 1, .name = "lo"}, veth(2, 3, 5)};
    std::vector<std::optional<PeerInNamespace>> containerFar{{}, PeerInNamespace{"v3", 100}};
    std::optional<std::uint64_t> containerInode = 200;

    Peers peers() const {
        const std::vector<ReadNamespace> spaces{{100, host, hostFar},
                                                {containerInode, container, containerFar}};
        return provenPeers(spaces);
    }
};

TEST(ProvenPeersTest, LocalPairsAndConfirmedEndsBothWays) {
    const ReadHost read;
    EXPECT_EQ(read.peers(), (Peers{{LinkRef{1, 1}, LinkRef{0, 2}, LinkRef{0, 1}},
                                   {std::nullopt, LinkRef{0, 0}}}));
}

TEST(ProvenPeersTest, NoCrossPairWhereTheFarEndIsNotThere) {
    struct Case {
        const char* name;
        void (*change)(ReadHost&);
    };
    const Case cases[] = {
        {"NotConfirmed", [](ReadHost& r) { r.hostFar[0].reset(); }},
        {"NamespaceUnknown", [](ReadHost& r) { r.containerInode.reset(); }},
        {"OtherName", [](ReadHost& r) { r.container[1].name = "eth0"; }},
        {"NoLinkOfThatIndex", [](ReadHost& r) { r.host[0].parentIndex = 4; }},
        {"NotAVeth",
         [](ReadHost& r) {
             r.host[0].parentIndex = 1;
             r.hostFar[0]->name = "lo";
         }},
        {"FarLinksNotRead", [](ReadHost& r) { r.container.clear(); }},
    };
    for (const Case& c : cases) {
        ReadHost read;
        c.change(read);
        const Peers peers = read.peers();
        EXPECT_EQ(peers[0][0], std::nullopt) << c.name;
        EXPECT_EQ(peers[0][1], (LinkRef{0, 2})) << c.name;
    }
}

}  // namespace
}  // namespace linkreport::pairing

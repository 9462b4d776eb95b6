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

using Pairs = std::vector<std::pair<VethEnd, VethEnd>>;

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
              (Pairs{{VethEnd{0, 0}, VethEnd{1, 0}}}));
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

}  // namespace
}  // namespace linkreport::pairing

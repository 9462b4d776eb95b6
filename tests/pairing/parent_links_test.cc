// SPDX-License-Identifier: MIT
#include "pairing/parent_links.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace linkreport::pairing {
namespace {

using rtnetlink::LinkRecord;

LinkRecord link(std::int64_t index, std::string kind = "device", std::int64_t parent = 0,
                std::optional<std::int32_t> nsid = std::nullopt) {
    LinkRecord record;
    record.index = index;
    record.name = "if" + std::to_string(index);
    record.kind = std::move(kind);
    record.parentIndex = parent;
    record.linkNetnsId = nsid;
    record.up = index % 2 == 0;
    return record;
}

LinkRecord vxlan(std::int64_t index, std::int64_t underlay,
                 std::optional<std::int32_t> nsid = std::nullopt) {
    LinkRecord record = link(index, "vxlan", index, nsid);
    record.underlayIndex = underlay;
    return record;
}

const auto everyOneIdentified = [](std::size_t) { return true; };
using Known = std::vector<std::pair<LinkRef, LinkRef>>;

TEST(LocalParentsTest, NamesTheParentInTheSameNamespaceOrSaysItIsElsewhere) {
    const std::vector<LinkRecord> links = {
        link(1),
        link(2, "bond"),
        link(3, "vlan", 2),
        link(4, "macvlan", 9, 0),
        vxlan(5, 3),
        vxlan(6, 0),
        link(7, "veth", 2),
        link(8, "ipvtap", 11),
        link(9, "Macvlan", 2),
    };
    const std::vector<Parent> parents = localParents(links);
    ASSERT_EQ(parents.size(), links.size());
    EXPECT_TRUE(std::holds_alternative<NoParent>(parents[0]));
    EXPECT_TRUE(std::holds_alternative<NoParent>(parents[1]));
    const auto* onBond = std::get_if<ParentLink>(&parents[2]);
    ASSERT_NE(onBond, nullptr);
    EXPECT_EQ(onBond->name, "if2");
    EXPECT_EQ(onBond->index, 2);
    EXPECT_FALSE(onBond->namespaceInode);
    EXPECT_TRUE(onBond->up);
    EXPECT_TRUE(std::holds_alternative<ParentElsewhere>(parents[3]));
    // A VXLAN's IFLA_LINK is itself: its underlay is IFLA_VXLAN_LINK.
    const auto* onVlan = std::get_if<ParentLink>(&parents[4]);
    ASSERT_NE(onVlan, nullptr);
    EXPECT_EQ(onVlan->name, "if3");
    EXPECT_FALSE(onVlan->up);
    EXPECT_TRUE(std::holds_alternative<NoParent>(parents[5])) << "a VXLAN without an underlay";
    EXPECT_TRUE(std::holds_alternative<NoParent>(parents[6])) << "a veth has a peer instead";
    EXPECT_TRUE(std::holds_alternative<NoParent>(parents[7])) << "no link of that index";
    EXPECT_TRUE(std::holds_alternative<NoParent>(parents[8])) << "kinds are compared exactly";
}

// Namespace 0, the host, holds eth0 as index 2; namespace 1 a macvlan on it
// (nsid 0 there) and a VLAN on index 5 of nsid 3.
struct HostAndContainer {
    CrossNamespaceParents parents;
    std::vector<std::size_t> earlier;

    explicit HostAndContainer(bool containerFirst = false) {
        const std::vector<LinkRecord> host{link(1), link(2)};
        const std::vector<LinkRecord> container{link(1), link(7, "macvlan", 2, 0),
                                                link(8, "vlan", 5, 3)};
        if (containerFirst) {
            EXPECT_TRUE(parents.add(0, container).empty());
            earlier = parents.add(1, host);
        } else {
            EXPECT_TRUE(parents.add(0, host).empty());
            earlier = parents.add(1, container);
        }
    }
};

TEST(CrossNamespaceParentsTest, ParentNamedWhereTheChildsNamespaceNumbersItsOwn) {
    HostAndContainer node;
    EXPECT_EQ(node.earlier, std::vector<std::size_t>{0});
    EXPECT_TRUE(node.parents.laterCandidates(0).empty());
    node.parents.setNumber(1, 0, 0);
    EXPECT_EQ(node.parents.knownParents(everyOneIdentified), (Known{{{1, 1}, {0, 1}}}));
}

TEST(CrossNamespaceParentsTest, ParentReadAfterTheChildIsAskedForLater) {
    HostAndContainer node(true);
    EXPECT_TRUE(node.earlier.empty());
    EXPECT_EQ(node.parents.laterCandidates(0), std::vector<std::size_t>{1});
    node.parents.setNumber(0, 1, 0);
    EXPECT_EQ(node.parents.knownParents(everyOneIdentified), (Known{{{0, 1}, {1, 1}}}));
}

TEST(CrossNamespaceParentsTest, NoParentWithoutTheNumberOrAnIdentifiedNamespace) {
    {
        HostAndContainer node;
        EXPECT_TRUE(node.parents.knownParents(everyOneIdentified).empty()) << "never asked";
    }
    {
        // The nsid of the dump went to another namespace before it was asked.
        HostAndContainer node;
        node.parents.setNumber(1, 0, 4);
        EXPECT_TRUE(node.parents.knownParents(everyOneIdentified).empty()) << "renumbered";
    }
    {
        HostAndContainer node;
        node.parents.setNumber(1, 0, 0);
        const auto hostUnknown = [](std::size_t space) { return space != 0; };
        EXPECT_TRUE(node.parents.knownParents(hostUnknown).empty()) << "host not identified";
    }
    {
        // The host is nsid 3 of the container too, but holds no index 5.
        HostAndContainer node;
        node.parents.setNumber(1, 0, 3);
        EXPECT_TRUE(node.parents.knownParents(everyOneIdentified).empty()) << "no such index";
    }
}

TEST(CrossNamespaceParentsTest, EachNamespaceNumbersTheOthersItsOwnWay) {
    // Namespaces 1 and 2 each hold a macvlan on index 2 of their nsid 0;
    // for 1 that is the host (0), for 2 it is namespace 3, which also has
    // an index 2. Namespace 2 numbers the host 1.
    CrossNamespaceParents parents;
    parents.add(0, std::vector<LinkRecord>{link(1), link(2)});
    parents.add(1, std::vector<LinkRecord>{link(1), link(5, "macvlan", 2, 0)});
    parents.add(2, std::vector<LinkRecord>{link(1), link(6, "macvlan", 2, 0)});
    EXPECT_EQ(parents.add(3, std::vector<LinkRecord>{link(1), link(2, "bond")}),
              std::vector<std::size_t>{});
    EXPECT_EQ(parents.laterCandidates(1), std::vector<std::size_t>{3});
    EXPECT_EQ(parents.laterCandidates(2), std::vector<std::size_t>{3});
    parents.setNumber(1, 0, 0);
    parents.setNumber(1, 3, 1);
    parents.setNumber(2, 0, 1);
    parents.setNumber(2, 3, 0);
    EXPECT_EQ(parents.knownParents(everyOneIdentified),
              (Known{{{1, 1}, {0, 1}}, {{2, 1}, {3, 1}}}));
}

TEST(CrossNamespaceParentsTest, TwoCandidatesNumberedAlikeNameNeither) {
    // Answers given at different moments can give two namespaces one number.
    CrossNamespaceParents parents;
    parents.add(0, std::vector<LinkRecord>{link(2)});
    parents.add(1, std::vector<LinkRecord>{link(2)});
    EXPECT_EQ(parents.add(2, std::vector<LinkRecord>{link(9, "ipvlan", 2, 0)}),
              (std::vector<std::size_t>{0, 1}));
    parents.setNumber(2, 0, 0);
    parents.setNumber(2, 1, 0);
    EXPECT_TRUE(parents.knownParents(everyOneIdentified).empty());
}

TEST(CrossNamespaceParentsTest, ChildrenWithoutANetnsidOrOfOtherKindsAskNothing) {
    CrossNamespaceParents parents;
    parents.add(0, std::vector<LinkRecord>{link(2), link(3)});
    EXPECT_TRUE(parents
                    .add(1, std::vector<LinkRecord>{link(4, "macvlan", 2), link(5, "veth", 3, 0),
                                                    vxlan(6, 0, 0)})
                    .empty());
    EXPECT_TRUE(parents.laterCandidates(0).empty());
}

}  // namespace
}  // namespace linkreport::pairing

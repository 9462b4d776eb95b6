// SPDX-License-Identifier: MIT
#include "rtnetlink/link_dump.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <linux/if.h>

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "support/fake_kernel.h"
#include "support/printers.h"

namespace linkreport::rtnetlink {
namespace {

namespace fake = linkreport::testing;
using fake::Addressing;
using fake::Attribute;
using fake::Bytes;
using fake::cString;
using fake::MessageBuilder;
using fake::textBytes;
using fake::u32Value;

// Spelling out both parameter types lets the table rows pass the header and the attributes as
// plain braced lists.
Bytes payload(fake::LinkHeader header, std::initializer_list<Attribute> attributes) {
    return fake::payload(header, attributes);
}

// Rows that don't care about the header get index 2 and no flags, which is why their expected
// records carry index 2.
Bytes payload(std::initializer_list<Attribute> attributes) {
    return fake::payload(fake::LinkHeader{.index = 2}, attributes);
}

// The value of IFLA_LINKINFO is itself a run of attributes, so the inner ones are encoded first
// and then wrapped. The type is sent without NLA_F_NESTED; the row that sets that flag builds its
// attribute by hand.
Attribute linkInfo(std::initializer_list<Attribute> inner) {
    return {IFLA_LINKINFO, fake::encodeAttributes(inner)};
}

// The variant holds either the decoded record or the error, so one table covers both outcomes and
// a row can't expect both at once.
struct ParseCase {
    std::string name;
    Bytes payload;
    std::variant<LinkRecord, QueryError> expected;
};

// GoogleTest finds this by argument-dependent lookup, so a failing row shows up by its name and
// not as a dump of its bytes.
void PrintTo(const ParseCase& row, std::ostream* out) {
    *out << row.name;
}

class ParseLinkTest : public ::testing::TestWithParam<ParseCase> {};

// Variants holding different alternatives compare unequal, so an error where a record was expected
// fails here, and so does the reverse.
TEST_P(ParseLinkTest, DecodesTheEightFields) {
    EXPECT_EQ(parseLink(GetParam().payload), GetParam().expected);
}

// The two addresses differ in their last byte only. Both must stay above the table, which copies
// them while the globals of this file are initialised in order.
const Bytes mac = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
const Bytes otherMac = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x03};
// The only set byte is the last of 20. A zero check that stopped after six bytes would drop this
// address, and a copy cut to six bytes would not match.
Bytes oneNonZeroOf20() {
    Bytes bytes(20, 0);
    bytes[19] = 1;
    return bytes;
}

Bytes u16Value(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8U)};
}

// An rtnl_link_stats64 whose first counters are 1 to 7 and 2^32 + 8, in
// host byte order, followed by the kernel's further counters.
Bytes stats64() {
    Bytes bytes(std::size_t{8} * 24, 0);
    for (std::uint64_t i = 0; i < 8; ++i) {
        const std::uint64_t value = i == 7 ? 0x1'0000'0008 : i + 1;
        std::memcpy(bytes.data() + i * 8, &value, 8);
    }
    return bytes;
}

const std::vector<ParseCase> parseCases = {
    {"HeaderOnly", fake::encode(fake::LinkHeader{.index = 7}), LinkRecord{.index = 7}},
    {"UpFlag", payload({.index = 2, .flags = IFF_UP | IFF_RUNNING}, {}),
     LinkRecord{.index = 2, .up = true}},
    {"RunningWithoutUpIsDown", payload({.index = 2, .flags = IFF_RUNNING | IFF_BROADCAST}, {}),
     LinkRecord{.index = 2}},
    {"NegativeIndexKeepsItsSign", payload({.index = -1}, {}), LinkRecord{.index = -1}},
    {"AllFields",
     payload({.index = 4, .flags = IFF_UP}, {{IFLA_ADDRESS, mac},
                                             {IFLA_IFNAME, cString("veth0")},
                                             {IFLA_MTU, u32Value(1500)},
                                             {IFLA_LINK, u32Value(5)},
                                             linkInfo({{IFLA_INFO_KIND, cString("veth")}})}),
     LinkRecord{.index = 4,
                .name = "veth0",
                .hardwareAddress = mac,
                .mtu = 1500,
                .up = true,
                .parentIndex = 5,
                .kind = "veth"}},
    {"SixZeroBytesAreNoAddress", payload({{IFLA_ADDRESS, Bytes(6, 0)}}), LinkRecord{.index = 2}},
    {"FourZeroBytesAreNoAddress", payload({{IFLA_ADDRESS, Bytes(4, 0)}}), LinkRecord{.index = 2}},
    {"TwentyBytesKeptWhole", payload({{IFLA_ADDRESS, oneNonZeroOf20()}}),
     LinkRecord{.index = 2, .hardwareAddress = oneNonZeroOf20()}},
    {"ZeroAddressDoesNotReplaceAnEarlierOne",
     payload({{IFLA_ADDRESS, mac}, {IFLA_ADDRESS, Bytes(6, 0)}}),
     LinkRecord{.index = 2, .hardwareAddress = mac}},
    {"LastAddressWins", payload({{IFLA_ADDRESS, mac}, {IFLA_ADDRESS, otherMac}}),
     LinkRecord{.index = 2, .hardwareAddress = otherMac}},
    {"NameWithoutNulLosesItsLastByte", payload({{IFLA_IFNAME, textBytes("eth0")}}),
     LinkRecord{.index = 2, .name = "eth"}},
    {"NameNotCutAtAnEarlierNul", payload({{IFLA_IFNAME, cString(std::string("a\0b", 3))}}),
     LinkRecord{.index = 2, .name = std::string("a\0b", 3)}},
    {"EmptyNameValue", payload({{IFLA_IFNAME, {}}}), LinkRecord{.index = 2}},
    {"LastNameWins", payload({{IFLA_IFNAME, cString("one")}, {IFLA_IFNAME, cString("two")}}),
     LinkRecord{.index = 2, .name = "two"}},
    {"MtuReadsItsFirstFourBytes", payload({{IFLA_MTU, {0xDC, 0x05, 0, 0, 0xFF, 0xFF}}}),
     LinkRecord{.index = 2, .mtu = 1500}},
    {"ShortMtuFails", payload({{IFLA_MTU, {0xDC, 0x05}}}), systemError(EINVAL)},
    {"ShortLinkFails", payload({{IFLA_LINK, {1, 0, 0}}}), systemError(EINVAL)},
    {"ParentWidenedWithoutSign", payload({.index = -1}, {{IFLA_LINK, u32Value(0xFFFFFFFF)}}),
     LinkRecord{.index = -1, .parentIndex = 0xFFFFFFFF}},
    {"ParentInAnotherNamespaceKeptAsSent",
     payload({{IFLA_LINK, u32Value(9)}, {IFLA_LINK_NETNSID, u32Value(0)}}),
     LinkRecord{.index = 2, .parentIndex = 9, .linkNetnsId = 0}},
    {"NetnsIdIsSigned", payload({{IFLA_LINK_NETNSID, u32Value(0xFFFFFFFE)}}),
     LinkRecord{.index = 2, .linkNetnsId = -2}},
    {"NetnsIdReadsItsFirstFourBytes", payload({{IFLA_LINK_NETNSID, {7, 0, 0, 0, 9, 9}}}),
     LinkRecord{.index = 2, .linkNetnsId = 7}},
    {"ShortNetnsIdFails", payload({{IFLA_LINK_NETNSID, {1, 0}}}), systemError(EINVAL)},
    {"MasterOfABridgePort", payload({{IFLA_MASTER, u32Value(3)}}),
     LinkRecord{.index = 2, .masterIndex = 3}},
    {"MasterWidenedWithoutSign", payload({{IFLA_MASTER, u32Value(0xFFFFFFFF)}}),
     LinkRecord{.index = 2, .masterIndex = 0xFFFFFFFF}},
    {"ShortMasterFails", payload({{IFLA_MASTER, {3, 0}}}), systemError(EINVAL)},
    {"KindVeth", payload({linkInfo({{IFLA_INFO_KIND, cString("veth")}})}),
     LinkRecord{.index = 2, .kind = "veth"}},
    {"KindThatOnlyBeginsWithVeth", payload({linkInfo({{IFLA_INFO_KIND, cString("veth0")}})}),
     LinkRecord{.index = 2, .kind = "veth0"}},
    {"KindWithoutNulLosesItsLastByte", payload({linkInfo({{IFLA_INFO_KIND, textBytes("veth")}})}),
     LinkRecord{.index = 2, .kind = "vet"}},
    {"UnknownKindAsSent", payload({linkInfo({{IFLA_INFO_KIND, cString("wibble")}})}),
     LinkRecord{.index = 2, .kind = "wibble"}},
    {"EmptyKindValue", payload({linkInfo({{IFLA_INFO_KIND, {}}})}),
     LinkRecord{.index = 2, .kind = ""}},
    {"OnlyPortKindIsDevice", payload({linkInfo({{IFLA_INFO_SLAVE_KIND, cString("bridge")}})}),
     LinkRecord{.index = 2}},
    {"LinkInfoWithoutKindIsDevice", payload({linkInfo({{IFLA_INFO_DATA, u32Value(1)}})}),
     LinkRecord{.index = 2}},
    {"NestedFlaggedLinkInfoNotRecognised",
     payload({{IFLA_LINKINFO | NLA_F_NESTED,
               fake::encodeAttributes({{IFLA_INFO_KIND, cString("veth")}})}}),
     LinkRecord{.index = 2}},
    {"UnreadAttributesChangeNothing",
     payload({{IFLA_LINKMODE, {1}}, {IFLA_GROUP, u32Value(3)}, {IFLA_TXQLEN, u32Value(1000)}}),
     LinkRecord{.index = 2}},
    {"OperationalStateAndCarrier",
     payload({.index = 2, .flags = IFF_UP | std::uint32_t{IFF_LOWER_UP}},
             {{IFLA_OPERSTATE, {IF_OPER_UP}}, {IFLA_CARRIER_CHANGES, u32Value(3)}}),
     LinkRecord{
         .index = 2, .up = true, .operState = IF_OPER_UP, .carrier = true, .carrierChanges = 3}},
    {"UpWithoutCarrier",
     payload({.index = 2, .flags = IFF_UP}, {{IFLA_OPERSTATE, {IF_OPER_LOWERLAYERDOWN}}}),
     LinkRecord{.index = 2, .up = true, .operState = IF_OPER_LOWERLAYERDOWN}},
    {"ShortNewerValuesAreUnsetNotFailures",
     payload({{IFLA_OPERSTATE, {}}, {IFLA_CARRIER_CHANGES, {1, 0}}, {IFLA_STATS64, Bytes(63, 1)}}),
     LinkRecord{.index = 2}},
    {"Counters", payload({{IFLA_STATS64, stats64()}}),
     LinkRecord{.index = 2,
                .counters = LinkCounters{.rxPackets = 1,
                                         .txPackets = 2,
                                         .rxBytes = 3,
                                         .txBytes = 4,
                                         .rxErrors = 5,
                                         .txErrors = 6,
                                         .rxDropped = 7,
                                         .txDropped = 0x1'0000'0008}}},
    {"VlanId",
     payload({linkInfo({{IFLA_INFO_KIND, cString("vlan")},
                        {IFLA_INFO_DATA, fake::encodeAttributes({{IFLA_VLAN_ID, u16Value(100)}})}}),
              {IFLA_LINK, u32Value(4)}}),
     LinkRecord{.index = 2, .parentIndex = 4, .kind = "vlan", .vlanId = 100}},
    {"KindDataReadForAKindNamedAfterIt",
     payload({linkInfo({{IFLA_INFO_DATA, fake::encodeAttributes({{IFLA_VLAN_ID, u16Value(7)}})},
                        {IFLA_INFO_KIND, cString("vlan")}})}),
     LinkRecord{.index = 2, .kind = "vlan", .vlanId = 7}},
    {"VxlanVniAndUnderlay",
     payload({linkInfo({{IFLA_INFO_KIND, cString("vxlan")},
                        {IFLA_INFO_DATA, fake::encodeAttributes({{IFLA_VXLAN_ID, u32Value(42)},
                                                                 {IFLA_VXLAN_LINK, u32Value(9)}})}})}),
     LinkRecord{.index = 2, .kind = "vxlan", .vni = 42, .underlayIndex = 9}},
    {"VxlanOverAnIpv6Group",
     payload({linkInfo({{IFLA_INFO_KIND, cString("vxlan")},
                        {IFLA_INFO_DATA, fake::encodeAttributes({{IFLA_VXLAN_GROUP6, Bytes(16, 0xff)},
                                                                 {IFLA_VXLAN_LINK, u32Value(9)}})}})}),
     LinkRecord{.index = 2, .kind = "vxlan", .underlayIndex = 9, .ipv6Underlay = true}},
    {"ShortIpv6AddressTellsNoFamily",
     payload({linkInfo({{IFLA_INFO_KIND, cString("vxlan")},
                        {IFLA_INFO_DATA, fake::encodeAttributes({{IFLA_VXLAN_LOCAL6, Bytes(4, 1)}})}})}),
     LinkRecord{.index = 2, .kind = "vxlan"}},
    {"KindDataOfOtherKindsNotRead",
     payload({linkInfo({{IFLA_INFO_KIND, cString("macvlan")},
                        {IFLA_INFO_DATA, fake::encodeAttributes({{IFLA_VLAN_ID, u16Value(7)},
                                                                 {IFLA_VXLAN_LINK, u32Value(9)}})}})}),
     LinkRecord{.index = 2, .kind = "macvlan"}},
    {"MalformedKindDataLeavesItsFieldsUnset",
     payload({linkInfo({{IFLA_INFO_KIND, cString("vlan")}, {IFLA_INFO_DATA, {2, 0, 1, 0}}})}),
     LinkRecord{.index = 2, .kind = "vlan"}},
    {"BridgePortSwitches",
     payload({linkInfo({{IFLA_INFO_SLAVE_KIND, cString("bridge")},
                        {IFLA_INFO_SLAVE_DATA,
                         fake::encodeAttributes({{IFLA_BRPORT_STATE, {BR_STATE_BLOCKING}},
                                                 {IFLA_BRPORT_PRIORITY, u16Value(32)},
                                                 {IFLA_BRPORT_COST, u32Value(2)},
                                                 {IFLA_BRPORT_MODE, {1}},
                                                 {IFLA_BRPORT_LEARNING, {0}},
                                                 {IFLA_BRPORT_UNICAST_FLOOD, {0}},
                                                 {IFLA_BRPORT_MCAST_FLOOD, {1}},
                                                 {IFLA_BRPORT_BCAST_FLOOD, {1}},
                                                 {IFLA_BRPORT_ISOLATED, {0}}})}})}),
     LinkRecord{.index = 2,
                .bridgePort = BridgePortData{.state = BR_STATE_BLOCKING,
                                             .priority = 32,
                                             .cost = 2,
                                             .hairpin = true,
                                             .learning = false,
                                             .unicastFlood = false,
                                             .multicastFlood = true,
                                             .broadcastFlood = true,
                                             .isolated = false}}},
    {"NestedFlagMaskedInPortData",
     payload({linkInfo({{IFLA_INFO_SLAVE_KIND, cString("bridge")},
                        {IFLA_INFO_SLAVE_DATA,
                         fake::encodeAttributes(
                             {{IFLA_BRPORT_STATE | NLA_F_NESTED, {BR_STATE_DISABLED}}})}})}),
     LinkRecord{.index = 2, .bridgePort = BridgePortData{.state = BR_STATE_DISABLED}}},
    {"PortDataOfABondNotRead",
     payload({linkInfo({{IFLA_INFO_SLAVE_KIND, cString("bond")},
                        {IFLA_INFO_SLAVE_DATA,
                         fake::encodeAttributes({{IFLA_BRPORT_STATE, {BR_STATE_BLOCKING}}})}})}),
     LinkRecord{.index = 2}},
    {"ShortPortValuesAreUnset",
     payload({linkInfo({{IFLA_INFO_SLAVE_KIND, cString("bridge")},
                        {IFLA_INFO_SLAVE_DATA, fake::encodeAttributes({{IFLA_BRPORT_STATE, {}},
                                                                       {IFLA_BRPORT_COST, {1, 0}},
                                                                       {IFLA_BRPORT_LEARNING, {}}})}})}),
     LinkRecord{.index = 2, .bridgePort = BridgePortData{}}},
    {"MalformedPortDataLeavesItsFieldsUnset",
     payload({linkInfo({{IFLA_INFO_SLAVE_KIND, cString("bridge")}, {IFLA_INFO_SLAVE_DATA, {2, 0, 1, 0}}})}),
     LinkRecord{.index = 2, .bridgePort = BridgePortData{}}},
    {"BridgeSwitches",
     payload({linkInfo({{IFLA_INFO_KIND, cString("bridge")},
                        {IFLA_INFO_DATA, fake::encodeAttributes({{IFLA_BR_STP_STATE, u32Value(1)},
                                                                 {IFLA_BR_VLAN_FILTERING, {0}},
                                                                 {IFLA_BR_NF_CALL_IPTABLES, {1}},
                                                                 {IFLA_BR_NF_CALL_IP6TABLES, {0}},
                                                                 {IFLA_BR_NF_CALL_ARPTABLES, {0}}})}})}),
     LinkRecord{.index = 2,
                .kind = "bridge",
                .bridge = BridgeData{.stpState = 1,
                                     .vlanFiltering = false,
                                     .nfCallIptables = true,
                                     .nfCallIp6tables = false,
                                     .nfCallArptables = false}}},
    {"MalformedLinkInfoFails", payload({linkInfo({}), {IFLA_LINKINFO, {2, 0, 1, 0}}}),
     systemError(EINVAL)},
    {"MalformedAttributeBehindTheNeededOnesFails",
     [] {
         Bytes bytes = payload({{IFLA_IFNAME, cString("eth0")}, {IFLA_MTU, u32Value(1500)}});
         bytes.insert(bytes.end(), {3, 0, IFLA_TXQLEN, 0});
         return bytes;
     }(),
     systemError(EINVAL)},
    {"HeaderCutShortFails", Bytes(15, 0), systemError(EINVAL)},
};

// The row name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ParseLinkTest, ::testing::ValuesIn(parseCases),
                         [](const auto& info) { return info.param.name; });

// ---- The query, on the scripted kernel.

Bytes link(Addressing to, std::int32_t index, std::uint16_t flags = NLM_F_MULTI) {
    // The flags argument replaces the default, so a caller adding NLM_F_DUMP_INTR has to repeat
    // NLM_F_MULTI.
    return fake::linkMessage(to, {.index = index, .name = "if" + std::to_string(index)}, flags);
}

// The record that link() should decode to: index 3 gives the name "if3" and defaults elsewhere.
// The naming rule must stay the same in both functions.
LinkRecord record(std::int32_t index) {
    return LinkRecord{.index = index, .name = "if" + std::to_string(index)};
}

// The link header is complete, but the attribute behind it claims a length of 3, below its own
// four-byte header, so decoding this message yields EINVAL.
Bytes malformed(Addressing to, std::int32_t index) {
    return MessageBuilder(RTM_NEWLINK, NLM_F_MULTI, to)
        .payload(fake::LinkHeader{.index = index})
        .payload(Bytes{3, 0, IFLA_IFNAME, 0})
        .finish();
}

// Runs one link dump against one scripted exchange. GoogleTest builds a new fixture for each test,
// so no script or recorded exchange carries over.
class ListLinksTest : public ::testing::Test {
protected:
    // The reply must be scripted before the query runs. The checks after it apply to failing dumps
    // too, so an error path that leaves a socket open is caught. They are EXPECT checks because
    // ASSERT can't be used in a function that returns a value.
    LinkList list(fake::ReplyBuilder reply) {
        kernel.scriptExchange().reply(std::move(reply));
        LinkList links = listLinks(kernel);
        EXPECT_TRUE(kernel.allClosed());
        EXPECT_TRUE(kernel.faults().empty());
        return links;
    }

    fake::FakeKernel kernel;
};

TEST_F(ListLinksTest, OnlyDoneGivesNoLinks) {
    // A dump that ends at once is a success with an empty list, not an error.
    const LinkList links = list([](Addressing to) { return fake::doneMessage(to); });
    EXPECT_TRUE(links.links.empty());
    EXPECT_FALSE(links.error);
}

TEST_F(ListLinksTest, KeepsTheKernelsOrderAndRepeats) {
    const LinkList links = list([](Addressing to) {
        return fake::datagram(
            {link(to, 3), link(to, 1), link(to, 2), link(to, 1), fake::doneMessage(to)});
    });
    // Link 1 is sent twice and expected twice, so the result is neither sorted nor stripped of
    // duplicates.
    EXPECT_EQ(links.links, (std::vector{record(3), record(1), record(2), record(1)}));
    EXPECT_FALSE(links.error);
}

TEST_F(ListLinksTest, VethEndsInOneNamespaceNameEachOther) {
    const LinkList links = list([](Addressing to) {
        return fake::datagram(
            {fake::linkMessage(to, {.index = 5, .name = "a", .kind = "veth", .parent = 6}),
             fake::linkMessage(to, {.index = 6, .name = "b", .kind = "veth", .parent = 5}),
             fake::doneMessage(to)});
    });
    ASSERT_EQ(links.links.size(), 2U);
    EXPECT_EQ(links.links[0].kind, "veth");
    EXPECT_EQ(links.links[1].kind, "veth");
    // For these veth links the parent index names the other end: 5 points to 6 and 6 points to 5.
    EXPECT_EQ(links.links[0].parentIndex, links.links[1].index);
    EXPECT_EQ(links.links[1].parentIndex, links.links[0].index);
}

// The kernel sends a VXLAN's remote and local address each under the
// attribute of its family, and neither when it has none.
TEST_F(ListLinksTest, VxlanUnderlayFamilyFromItsAddresses) {
    const Bytes v4 = {10, 97, 0, 1};
    const Bytes v6 = fake::ipv6({0xfd00, 0, 0, 0, 0, 0, 0, 1});
    const LinkList links = list([&](Addressing to) {
        const auto vxlan = [&](std::int32_t index, std::optional<Bytes> group,
                               std::optional<Bytes> local) {
            return fake::linkMessage(to, {.index = index,
                                          .kind = "vxlan",
                                          .vni = 42,
                                          .vxlanGroup = std::move(group),
                                          .vxlanLink = 2,
                                          .vxlanLocal = std::move(local)});
        };
        return fake::datagram({vxlan(3, std::nullopt, v6), vxlan(4, v6, std::nullopt),
                               vxlan(5, v4, v4), vxlan(6, std::nullopt, std::nullopt),
                               fake::doneMessage(to)});
    });
    ASSERT_FALSE(links.error);
    std::vector<bool> overIpv6;
    for (const LinkRecord& link : links.links) {
        EXPECT_EQ(link.underlayIndex, 2);
        overIpv6.push_back(link.ipv6Underlay);
    }
    EXPECT_EQ(overIpv6, (std::vector{true, true, false, false}));
}

TEST_F(ListLinksTest, OneMalformedMessageFailsTheWholeDump) {
    const LinkList links = list([](Addressing to) {
        Bytes messages;
        // Nine good messages come first, so the empty result shows that records already decoded
        // are dropped as well.
        for (std::int32_t index = 1; index <= 9; ++index) {
            const Bytes message = link(to, index);
            messages.insert(messages.end(), message.begin(), message.end());
        }
        // A good link and a normal end follow the malformed message, and neither clears the error.
        return fake::datagram({messages, malformed(to, 10), link(to, 11), fake::doneMessage(to)});
    });
    EXPECT_TRUE(links.links.empty());
    EXPECT_EQ(links.error, systemError(EINVAL));
}

TEST_F(ListLinksTest, InterruptedDumpKeepsEveryRecord) {
    const LinkList links = list([](Addressing to) {
        return fake::datagram(
            {link(to, 1), link(to, 2, NLM_F_MULTI | NLM_F_DUMP_INTR), fake::doneMessage(to)});
    });
    EXPECT_EQ(links.links, (std::vector{record(1), record(2)}));
    // Here the error comes together with records, so a non-empty list alone doesn't mean that the
    // dump was consistent.
    EXPECT_EQ(links.error, interruptedDumpError());
}

TEST_F(ListLinksTest, MalformedMessageOutweighsTheInterruption) {
    const LinkList links = list([](Addressing to) {
        // The interruption flag arrives before the malformed message, yet EINVAL is reported and
        // link 1 is not kept.
        return fake::datagram(
            {link(to, 1, NLM_F_MULTI | NLM_F_DUMP_INTR), malformed(to, 2), fake::doneMessage(to)});
    });
    EXPECT_TRUE(links.links.empty());
    EXPECT_EQ(links.error, systemError(EINVAL));
}

TEST_F(ListLinksTest, ExchangeFailureComesBackUnchanged) {
    const LinkList links = list([](Addressing to) {
        // The kernel sends error numbers negated, so -EPERM on the wire is expected as EPERM. Link
        // 1 arrived before it and is still dropped.
        return fake::datagram({link(to, 1), fake::errorMessage(to, -EPERM)});
    });
    EXPECT_TRUE(links.links.empty());
    EXPECT_EQ(links.error, systemError(EPERM));
}

TEST_F(ListLinksTest, ExchangeFailureOutweighsAMalformedMessage) {
    const LinkList links = list([](Addressing to) {
        // The malformed message comes first in the datagram, so reporting the first failure met
        // would give EINVAL here.
        return fake::datagram({link(to, 1), malformed(to, 2), fake::errorMessage(to, -EPERM)});
    });
    EXPECT_TRUE(links.links.empty());
    EXPECT_EQ(links.error, systemError(EPERM));
}

// Links 2 to 2001 in one datagram of over 64 KiB, which the first run of
// the exchange loses, so the dump starts over and brings link 1 again.
TEST_F(ListLinksTest, DumpThatStartsOverGivesEachLinkOnce) {
    constexpr std::int32_t count = 2001;
    const auto longDatagram = [](Addressing to) {
        Bytes messages;
        for (std::int32_t index = 2; index <= count; ++index) {
            const Bytes message = link(to, index);
            messages.insert(messages.end(), message.begin(), message.end());
        }
        return fake::datagram({messages, fake::doneMessage(to)});
    };
    // Guards the premise of the test, since a smaller datagram might not be lost. The two fixed
    // headers give 2000 times 32, or 64000 bytes, so it is the attributes that carry the size past
    // 65536.
    ASSERT_GT(longDatagram({}).size(), 65536U);
    // Each run is an exchange of its own, so the same two replies are scripted twice.
    for (int run = 0; run < 2; ++run) {
        kernel.scriptExchange()
            .reply([](Addressing to) { return link(to, 1); })
            .reply(longDatagram);
    }
    // Calls the query directly because list() would script an exchange of its own.
    const LinkList links = listLinks(kernel);
    // Keeping link 1 from the lost run would give 2002 records. The check also guards the indexing
    // below, where link 1 sits at position 0.
    ASSERT_EQ(links.links.size(), static_cast<std::size_t>(count));
    for (std::int32_t index = 1; index <= count; ++index)
        EXPECT_EQ(links.links[static_cast<std::size_t>(index - 1)], record(index));
    EXPECT_FALSE(links.error);
    // Two exchanges prove that the dump really did start over; without this, a first run that lost
    // nothing would pass too.
    EXPECT_EQ(kernel.exchanges().size(), 2U);
    EXPECT_TRUE(kernel.allClosed());
}

}  // namespace
}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
#include "hostreading/host_reader.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reading_fixture.h"
#include "rtnetlink/query_error.h"
#include "support/fake_kernel.h"
#include "support/message_builder.h"
#include "support/printers.h"
#include "support/scripted_report.h"

namespace linkreport::hostreport {
namespace {

using namespace linkreport::hostreport::fixture;
using netns::Discovery;
using netns::UniqueFd;
using styling::ColourProfile;
// The scripted kernel and what the report tests share.
using namespace linkreport::testing;

constexpr std::uint16_t interruptedFlags = NLM_F_MULTI | NLM_F_DUMP_INTR;

// ---- The dumps of one namespace, and the retry rule.

struct RetryCase {
    const char* name;
    // Scripts every socket the namespace's dumps should open: one for the
    // dumps, and another after each dump that failed or was interrupted.
    void (*script)(FakeKernel&);
    int attempts;
    bool linksInterrupted;
    bool addressesInterrupted;
    int exchanges;

    friend void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }
};

const std::vector<LinkFields> oneLink{{.index = 1, .name = "lo"}};

const RetryCase retryCases[] = {
    {"QuietDumpsOnce",
     [](FakeKernel& k) { scriptAddresses(scriptLinks(k.scriptExchange(), oneLink)); }, 1, false,
     false, 1},
    {"InterruptedLinksTwiceThenQuiet",
     [](FakeKernel& k) {
         scriptLinks(k, oneLink, interruptedFlags);
         scriptLinks(k, oneLink, interruptedFlags);
         scriptAddresses(scriptLinks(k.scriptExchange(), oneLink));
     },
     3, false, false, 3},
    {"InterruptedAddressesDumpBothAgain",
     [](FakeKernel& k) {
         scriptAddresses(scriptLinks(k.scriptExchange(), oneLink), {{.index = 1}},
                         interruptedFlags);
         scriptAddresses(scriptLinks(k.scriptExchange(), oneLink));
     },
     2, false, false, 2},
    {"LinksInterruptedThreeTimesGivesUp",
     [](FakeKernel& k) {
         for (int i = 0; i < 3; ++i)
             scriptLinks(k, oneLink, interruptedFlags);
     },
     3, true, false, 3},
    {"AddressesInterruptedThreeTimesGivesUp",
     [](FakeKernel& k) {
         for (int i = 0; i < 3; ++i) {
             scriptAddresses(scriptLinks(k.scriptExchange(), oneLink), {{.index = 1}},
                             interruptedFlags);
         }
     },
     3, false, true, 3},
    {"LinkFailureIsNotRetriedNorFollowed", [](FakeKernel& k) { scriptFailure(k, EPERM); }, 1, false,
     false, 1},
    {"AddressFailureIsNotRetried",
     [](FakeKernel& k) { scriptFailure(scriptLinks(k.scriptExchange(), oneLink), EBUSY); }, 1,
     false, false, 1},
};

class DumpNamespaceTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(DumpNamespaceTest, DumpsAgainOnlyWhileInterrupted) {
    FakeKernel kernel;
    GetParam().script(kernel);
    RetryBudget budget(kernel);
    const NamespaceDump dump = [&] {
        rtnetlink::ExchangeSession session(NETLINK_ROUTE, kernel);
        return dumpNamespace(session, budget);
    }();
    EXPECT_EQ(dump.attempts, GetParam().attempts);
    EXPECT_EQ(dump.links.error == rtnetlink::interruptedDumpError(), GetParam().linksInterrupted);
    EXPECT_EQ(dump.addresses.error == rtnetlink::interruptedDumpError(),
              GetParam().addressesInterrupted);
    EXPECT_EQ(kernel.exchanges().size(), static_cast<std::size_t>(GetParam().exchanges));
    EXPECT_EQ(kernel.unscriptedExchanges(), 0U);
    EXPECT_TRUE(kernel.allClosed());
    // Every link dump asks for the counters, which the JSON gives: IFLA_EXT_MASK
    // is RTEXT_FILTER_VF alone. Every address dump asks for every family.
    for (const auto& exchange : kernel.exchanges()) {
        for (const auto& sent : exchange.sent) {
            std::uint16_t type = 0;
            std::memcpy(&type, sent.data() + 4, sizeof type);
            if (type == RTM_GETADDR) {
                ASSERT_GE(sent.size(), 24U);
                EXPECT_EQ(sent[16], AF_UNSPEC);
            }
            if (type != RTM_GETLINK) continue;
            std::uint32_t mask = 0;
            ASSERT_GE(sent.size(), 40U);
            std::memcpy(&mask, sent.data() + 36, sizeof mask);
            EXPECT_EQ(mask, std::uint32_t{RTEXT_FILTER_VF});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DumpNamespaceTest, ::testing::ValuesIn(retryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A kernel that interrupts every dump, each taking `took` of its clock:
// how many attempts each of `namespaces` namespaces dumped in turn gets.
std::vector<int> attemptsAlwaysInterrupted(std::size_t namespaces, std::chrono::nanoseconds took) {
    FakeKernel kernel;
    for (std::size_t i = 0; i < namespaces * dumpAttempts; ++i) {
        scriptAddresses(scriptLinks(kernel.scriptExchange().stallReceive(took), oneLink),
                        {{.index = 1}}, interruptedFlags);
    }
    RetryBudget budget(kernel);
    std::vector<int> attempts;
    for (std::size_t i = 0; i < namespaces; ++i) {
        rtnetlink::ExchangeSession session(NETLINK_ROUTE, kernel);
        const NamespaceDump dump = dumpNamespace(session, budget);
        EXPECT_EQ(dump.addresses.error, rtnetlink::interruptedDumpError());
        attempts.push_back(dump.attempts);
    }
    EXPECT_TRUE(kernel.allClosed());
    return attempts;
}

struct AlwaysInterruptedCase {
    const char* name;
    std::size_t namespaces;
    std::chrono::milliseconds took;
    std::vector<int> attempts;

    friend void PrintTo(const AlwaysInterruptedCase& c, std::ostream* out) { *out << c.name; }
};

// A namespace of three; 64 retries in a run; no attempt after a second of
// a namespace's dumps, nor after three seconds of retries in a run.
const AlwaysInterruptedCase alwaysInterruptedCases[] = {
    {"ThreeAttemptsANamespace", 2, std::chrono::milliseconds(1), {3, 3}},
    {"NoneBegunAfterASecondOfOneNamespace", 2, std::chrono::milliseconds(600), {2, 2}},
    {"SixtyFourRetriesARun", 34, std::chrono::milliseconds(1),
     [] {
         std::vector<int> attempts(32, 3);
         attempts.insert(attempts.end(), 2, 1);
         return attempts;
     }()},
    // Each namespace spends 0.8 s on its two retries; the fourth reaches 3.2 s.
    {"NoneBegunAfterThreeSecondsOfRetriesInARun",
     6,
     std::chrono::milliseconds(400),
     {3, 3, 3, 3, 1, 1}},
};

class AlwaysInterruptedTest : public ::testing::TestWithParam<AlwaysInterruptedCase> {};

TEST_P(AlwaysInterruptedTest, RetriesAreBoundedByCountAndTime) {
    EXPECT_EQ(attemptsAlwaysInterrupted(GetParam().namespaces, GetParam().took),
              GetParam().attempts);
}

INSTANTIATE_TEST_SUITE_P(Table, AlwaysInterruptedTest, ::testing::ValuesIn(alwaysInterruptedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The whole reading.

// A host with a bridge, a local veth pair and two containers. Every
// container numbers its eth0 2, as the host numbers its bridge. The host is
// read first; each container, right after its dumps, is asked its number
// for the host (0, as each eth0 says); then the host is asked for its
// numbers of both containers together: the first gets 0, as veth-a says,
// the second `secondAnswer` (veth-b says 1).
void scriptHostWithTwoContainers(FakeKernel& kernel, std::optional<std::int32_t> secondAnswer) {
    scriptVisit(kernel,
                {link(1, "lo"), link(2, "br0", "bridge"), remote(3, "veth-a", 2, 0),
                 remote(4, "veth-b", 2, 1), link(5, "v0", "veth", 6), link(6, "v1", "veth", 5)},
                {address(2, 10, 0, 0, 1), address(1, 127, 0, 0, 1), address(2, 10, 0, 0, 2)});
    scriptVisit(kernel, {link(1, "lo"), remote(2, "eth0", 3, 0)}, {address(2, 10, 0, 0, 5)})
        .reply(nsidAnswer(0));
    scriptVisit(kernel, {link(1, "lo"), remote(2, "eth0", 4, 0)}).reply(nsidAnswer(0));
    kernel.scriptExchange().reply(nsidAnswer(0)).reply(nsidAnswer(secondAnswer, 1));
}

TEST_F(HostReportTest, NamesTheFarEndOfEachPairOnBothSides) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {{"/run/netns/red"}}, {}, 0));
    add(space(300, {}, {{40, "sleep"}}, 1));
    scriptHostWithTwoContainers(kernel, 1);
    EXPECT_EQ(run(),
              "Network namespace 100, current: pid 1 (init)\n" + plainLine("lo") +
                  "   127.0.0.1/24\n\n" + plainLine("br0") + "   10.0.0.1/24\n   10.0.0.2/24\n\n" +
                  plainLine("veth-a") + veth + peerIn("eth0", 200, "/run/netns/red") + "\n" +
                  plainLine("veth-b") + veth + peerIn("eth0", 300) + "\n" + plainLine("v0") + veth +
                  "   Likely peer: v1\n\n" + plainLine("v1") + veth + "   Likely peer: v0\n\n" +
                  "Network namespace 200, /run/netns/red: no processes\n" + plainLine("lo") + "\n" +
                  plainLine("eth0") + "   10.0.0.5/24\n" + veth + peerIn("veth-a", 100, "current") +
                  "\n" + "Network namespace 300: pid 40 (sleep)\n" + plainLine("lo") + "\n" +
                  plainLine("eth0") + veth + peerIn("veth-b", 100, "current") + "\n");
    EXPECT_EQ(status, 0);
    // Each container is entered once and asked about the host on the socket
    // of its dumps; the host is asked about both in one datagram.
    EXPECT_EQ(entered(), (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(nsidDatagrams(), (std::vector<std::vector<std::size_t>>{{0}, {0}, {1, 2}}));
    EXPECT_EQ(kernel.exchanges().size(), 4U);
}

// What discovery hands over while it goes on is read at once, in the order
// handed over; what only the whole discovery shows, after. The report
// keeps the order of the whole discovery, and pairs are confirmed across
// all of them.
TEST_F(HostReportTest, NamespacesReadWhileDiscoveryGoesOnAreReportedInItsOrder) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {{"/run/netns/red"}}, {}, 0));
    add(space(300, {}, {{40, "sleep"}}, 1));
    add(space(400, {}, {{50, "idle"}}, 1));
    // 300 is found first, then 200, whose source of then has gone by the
    // time it is opened; 400 only the whole discovery shows.
    access.firstOpenFailures = {{1, ENOENT}};
    const auto discover = [this](const netns::NamespaceListener& found) {
        found(discovery.namespaces[2]);
        found(discovery.namespaces[1]);
        return discovery;
    };
    scriptVisit(kernel, {link(1, "lo"), remote(3, "veth-a", 2, 0), remote(4, "veth-b", 2, 1)});
    scriptVisit(kernel, {link(1, "lo"), remote(2, "eth0", 4, 0)}).reply(nsidAnswer(0));
    scriptVisit(kernel, {link(1, "lo"), remote(2, "eth0", 3, 0)}).reply(nsidAnswer(0));
    scriptVisit(kernel, {link(1, "lo")});
    kernel.scriptExchange().reply(nsidAnswer(1)).reply(nsidAnswer(0, 1));
    Discovery discovered;
    bool afterwards = false;
    const HostReading reading = discoverAndReadHost(
        discovered, discover, [&] { afterwards = true; }, access, kernel);
    EXPECT_TRUE(afterwards);
    EXPECT_EQ(access.openNow(), 0U);
    const HostModel model = modelOf(discovered, reading);
    EXPECT_EQ(writeHostReport(model, report::reportStyles(), log.fd(), ColourProfile::Plain), 0);
    status = model.exitStatus;
    EXPECT_EQ(log.text(),
              "Network namespace 100, current: pid 1 (init)\n" + plainLine("lo") + "\n" +
                  plainLine("veth-a") + veth + peerIn("eth0", 200, "/run/netns/red") + "\n" +
                  plainLine("veth-b") + veth + peerIn("eth0", 300) + "\n" +
                  "Network namespace 200, /run/netns/red: no processes\n" + plainLine("lo") + "\n" +
                  plainLine("eth0") + veth + peerIn("veth-a", 100, "current") + "\n" +
                  "Network namespace 300: pid 40 (sleep)\n" + plainLine("lo") + "\n" +
                  plainLine("eth0") + veth + peerIn("veth-b", 100, "current") + "\n" +
                  "Network namespace 400: pid 50 (idle)\n" + plainLine("lo") + "\n");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(kernel.faults().empty());
    EXPECT_TRUE(kernel.allClosed());
    EXPECT_EQ(kernel.unscriptedExchanges(), 0U);
    EXPECT_EQ(entered(), (std::vector<std::size_t>{1, 2, 3}));
}

// Discovery that fails for want of memory leaves the reading thread ended,
// holding nothing, and reaches the caller.
TEST_F(HostReportTest, DiscoveryRunningOutOfMemoryEndsTheReadingToo) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{2, "a"}}, 1));
    // The reading thread may or may not come to 200 before discovery gives up.
    scriptVisit(kernel, {link(1, "lo")});
    scriptVisit(kernel, {link(1, "lo")});
    const auto discover = [this](const netns::NamespaceListener& found) -> Discovery {
        found(discovery.namespaces[1]);
        throw std::bad_alloc();
    };
    Discovery discovered;
    EXPECT_THROW(discoverAndReadHost(
                     discovered, discover, [] {}, access, kernel),
                 std::bad_alloc);
    EXPECT_EQ(access.openNow(), 0U);
    EXPECT_TRUE(kernel.allClosed());
}

TEST_F(HostReportTest, OwnersUnderTheHeaderNameTheFarEndAndPortsNameTheirMaster) {
    using owners::Owner;
    const std::string id(64, 'a');
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {{"/run/docker/netns/6d26a5425693"}}, {{20, "sleep"}}, 1));
    add(space(300, {{"/run/netns/a,b (c)"}}, {{40, "sleep"}}, 1));
    owners = {{{Owner::Kind::docker, std::string(64, 'b'), "host-net", "", ""}},
              {{Owner::Kind::podmanPod, std::string(64, 'c'), "", "", ""},
               {Owner::Kind::docker, id, "we(b)", "", ""},
               {Owner::Kind::docker, std::string(64, 'd'), "", "", ""}},
              {}};
    // veth-a and veth-b are ports of br0; br0 itself, and the far ends,
    // are nobody's.
    LinkFields portA = remote(3, "veth-a", 2, 0);
    portA.master = 2;
    LinkFields portB = remote(4, "veth-b", 2, 1);
    portB.master = 2;
    LinkFields strayPort = link(5, "v0");
    strayPort.master = 9;
    scriptVisit(kernel, {link(1, "lo"), link(2, "br0", "bridge"), portA, portB, strayPort},
                {address(3, 10, 0, 0, 9)});
    scriptVisit(kernel, {link(1, "lo"), remote(2, "eth0", 3, 0)}).reply(nsidAnswer(0));
    scriptVisit(kernel, {link(1, "lo"), remote(2, "eth0", 4, 0)}).reply(nsidAnswer(0));
    kernel.scriptExchange().reply(nsidAnswer(0)).reply(nsidAnswer(1, 1));
    EXPECT_EQ(run(),
              "Network namespace 100, current: pid 1 (init)\n"
              "  Docker container host-net (bbbbbbbbbbbb)\n" +
                  plainLine("lo") + "\n" + plainLine("br0") + "\n" + plainLine("veth-a") +
                  "   10.0.0.9/24\n   Master: br0\n" + veth +
                  peerIn("eth0", 200, "Podman pod cccccccccccc") + "\n" + plainLine("veth-b") +
                  "   Master: br0\n" + veth +
                  peerIn("eth0", 300, R"(/run/netns/a\x2cb \x28c\x29)") + "\n" + plainLine("v0") +
                  "\n" +
                  "Network namespace 200, /run/docker/netns/6d26a5425693: pid 20 (sleep)\n"
                  "  Podman pod cccccccccccc\n"
                  R"(  Docker container we\x28b\x29 (aaaaaaaaaaaa))"
                  "\n"
                  "  Docker container dddddddddddd\n" +
                  plainLine("lo") + "\n" + plainLine("eth0") + veth +
                  peerIn("veth-a", 100, "current") + "\n" +
                  R"(Network namespace 300, /run/netns/a\x2cb \x28c\x29: pid 40 (sleep))"
                  "\n" +
                  plainLine("lo") + "\n" + plainLine("eth0") + veth +
                  peerIn("veth-b", 100, "current") + "\n");
    EXPECT_EQ(status, 0);
}

// Each link's IPv4 lines, then its IPv6 ones, with the flags that mean
// trouble, whatever order the one dump of both families gives them in.
TEST_F(HostReportTest, Ipv6NetworksFollowTheIpv4OnesWithTheFlagsThatMeanTrouble) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    const auto inet6 = [](std::uint32_t index, Bytes bytes, std::uint8_t prefix,
                          std::optional<std::uint32_t> flags) {
        return AddressFields{.index = index,
                             .family = AF_INET6,
                             .prefixLength = prefix,
                             .address = bytes,
                             .flags = flags};
    };
    scriptVisit(
        kernel, {link(1, "lo"), link(2, "eth0")},
        {inet6(2, ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2}), 64, 0x02 /* nodad */),
         address(2, 10, 0, 0, 1),
         inet6(2, ipv6({0xfe80, 0, 0, 0, 0x1c2d, 0x3eff, 0xfe4f, 0x5a6b}), 64, 0x80),
         inet6(2, ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 3}), 64, 0x40 /* tentative */),
         inet6(2, ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 4}), 64, 0x48 /* and dadfailed */),
         inet6(2, ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}), 64, 0x20 /* deprecated */),
         inet6(1, ipv6({0, 0, 0, 0, 0, 0, 0, 1}), 128, std::nullopt), address(1, 127, 0, 0, 1)});
    EXPECT_EQ(run(), "Network namespace 100, current: pid 1 (init)\n" + plainLine("lo") +
                         "   127.0.0.1/24\n   ::1/128\n\n" + plainLine("eth0") +
                         "   10.0.0.1/24\n   2001:db8::2/64\n   fe80::1c2d:3eff:fe4f:5a6b/64\n"
                         "   2001:db8::3/64 tentative\n   2001:db8::4/64 tentative dadfailed\n"
                         "   2001:db8::5/64 deprecated\n\n");
    EXPECT_EQ(status, 0);
}

// The host holds eth0 (2, up) and bond0 (3, down). Namespace 200 numbers
// the host 0 and holds a macvlan on eth0 and a VLAN on bond0, and an ipvlan
// on index 2 of its nsid 1, which has gone to a namespace not read.
// Namespace 300 numbers the host 1, and its macvlan on nsid 0 is not on
// the host's eth0, whatever the index says.
TEST_F(HostReportTest, ParentsInAnotherNamespaceAreNamedOnlyWhereItsNumberHolds) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{40, "sleep"}}, 1));
    add(space(300, {}, {{50, "sleep"}}, 1));
    LinkFields eth0 = link(2, "eth0");
    eth0.flags = 1;
    scriptVisit(kernel, {link(1, "lo"), eth0, link(3, "bond0", "bond")});
    const auto child = [](std::int32_t index, std::string name, std::string kind,
                          std::uint32_t parent, std::int32_t nsid) {
        LinkFields fields = link(index, std::move(name), std::move(kind), parent);
        fields.netnsId = nsid;
        return fields;
    };
    scriptVisit(kernel, {link(1, "lo"), child(5, "mv0", "macvlan", 2, 0),
                         child(6, "vlan0", "vlan", 3, 0), child(7, "ipv0", "ipvlan", 2, 1)})
        .reply(nsidAnswer(0));
    scriptVisit(kernel, {link(1, "lo"), child(4, "mv1", "macvlan", 2, 0)}).reply(nsidAnswer(1));
    const HostReading reading = readMade(found, access, kernel);
    EXPECT_TRUE(kernel.allClosed());
    EXPECT_EQ(kernel.unscriptedExchanges(), 0U);
    EXPECT_EQ(nsidDatagrams(), (std::vector<std::vector<std::size_t>>{{0}, {0}}));
    ASSERT_EQ(reading.namespaces.size(), 3U);
    const std::vector<pairing::Parent>& inHost = reading.namespaces[0].parents;
    ASSERT_EQ(inHost.size(), 3U);
    for (const pairing::Parent& parent : inHost)
        EXPECT_TRUE(std::holds_alternative<pairing::NoParent>(parent));
    const std::vector<pairing::Parent>& inFirst = reading.namespaces[1].parents;
    ASSERT_EQ(inFirst.size(), 4U);
    EXPECT_TRUE(std::holds_alternative<pairing::NoParent>(inFirst[0]));
    const auto* onEth0 = std::get_if<pairing::ParentLink>(&inFirst[1]);
    ASSERT_NE(onEth0, nullptr);
    EXPECT_EQ(onEth0->name, "eth0");
    EXPECT_EQ(onEth0->index, 2);
    EXPECT_EQ(onEth0->namespaceInode, std::optional<std::uint64_t>(100));
    EXPECT_TRUE(onEth0->up);
    const auto* onBond = std::get_if<pairing::ParentLink>(&inFirst[2]);
    ASSERT_NE(onBond, nullptr);
    EXPECT_EQ(onBond->name, "bond0");
    EXPECT_FALSE(onBond->up);
    EXPECT_TRUE(std::holds_alternative<pairing::ParentElsewhere>(inFirst[3]));
    const std::vector<pairing::Parent>& inSecond = reading.namespaces[2].parents;
    ASSERT_EQ(inSecond.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<pairing::ParentElsewhere>(inSecond[1]));
}

// What the kernel of this machine cannot build: a bond, a VLAN on it and
// on a veth, and an ipvlan, each child up without a working parent or
// moved into a container; one ipvlan's nsid has gone to a namespace not
// read.
TEST_F(HostReportTest, StateAndParentLinesOfKindsTheScriptedKernelBuilds) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{40, "sleep"}}, 1));
    constexpr std::uint32_t up = 1;
    constexpr std::uint8_t lowerLayerDown = 3;
    LinkFields bond = link(3, "bond0", "bond");
    LinkFields port = link(4, "eth1", std::nullopt);
    port.flags = up;
    port.master = 3;
    LinkFields onBond = link(5, "bond0.100", "vlan", 3);
    onBond.flags = up;
    onBond.operState = lowerLayerDown;
    onBond.vlanId = 100;
    LinkFields onVeth = link(8, "v0.7", "vlan", 6);
    onVeth.vlanId = 7;
    scriptVisit(kernel, {link(1, "lo"), bond, port, onBond, link(6, "v0", "veth", 7),
                         link(7, "v1", "veth", 6), onVeth});
    LinkFields moved = link(2, "ipvl0", "ipvlan", 4);
    moved.flags = up;
    moved.netnsId = 0;
    LinkFields stray = link(3, "ipvl1", "ipvlan", 4);
    stray.netnsId = 5;
    LinkFields movedVlan = link(4, "vl0", "vlan", 3);
    movedVlan.flags = up;
    movedVlan.operState = lowerLayerDown;
    movedVlan.netnsId = 0;
    movedVlan.vlanId = 200;
    scriptVisit(kernel, {link(1, "lo"), moved, stray, movedVlan}).reply(nsidAnswer(0));
    const auto upLine = [](const std::string& name) { return name + "   0 UP\n"; };
    EXPECT_EQ(
        run(),
        "Network namespace 100, current: pid 1 (init)\n" + plainLine("lo") + "\n" +
            plainLine("bond0") + "\n" + upLine("eth1") + "   Master: bond0\n\n" +
            upLine("bond0.100") +
            "   State: LOWERLAYERDOWN, no carrier (parent bond0 is DOWN)\n"
            "   VLAN 100 on bond0\n\n" +
            plainLine("v0") + veth + "   Likely peer: v1\n\n" + plainLine("v1") + veth +
            "   Likely peer: v0\n\n" + plainLine("v0.7") + "   VLAN 7 on v0\n\n" +
            "Network namespace 200: pid 40 (sleep)\n" + plainLine("lo") + "\n" + upLine("ipvl0") +
            "   Ipvlan interface on eth1 in network namespace 100 (current)\n\n" +
            plainLine("ipvl1") + "   Ipvlan interface on a parent in another namespace\n\n" +
            upLine("vl0") +
            "   State: LOWERLAYERDOWN, no carrier (parent bond0 in network namespace 100 "
            "(current) is DOWN)\n   VLAN 200 on bond0 in network namespace 100 (current)\n\n");
    EXPECT_EQ(status, 0);
}

TEST_F(HostReportTest, MatchingIndexesWithoutTheKernelsNumberAreNoPair) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{2, "a"}}, 1));
    add(space(300, {}, {{3, "b"}}, 1));
    // The host knows the second container by another number than veth-b
    // names, so veth-b leads elsewhere.
    scriptHostWithTwoContainers(kernel, 5);
    const std::string text = run();
    EXPECT_NE(text.find(plainLine("veth-b") + veth + unknownPeer), std::string::npos) << text;
    EXPECT_NE(text.find("(b)\n" + plainLine("lo") + "\n" + plainLine("eth0") + veth + unknownPeer),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(plainLine("veth-a") + veth + peerIn("eth0", 200)), std::string::npos)
        << text;
}

// The number is given again between a dump and the question, in either
// direction: the far namespace died and its number went to another one.
struct ReusedCase {
    const char* name;
    // The far namespace's number for the host, and the host's for it.
    std::optional<std::int32_t> farAnswer;
    std::optional<std::int32_t> homeAnswer;
    bool paired;

    friend void PrintTo(const ReusedCase& c, std::ostream* out) { *out << c.name; }
};

const ReusedCase reusedCases[] = {
    {"BothConfirm", 0, 7, true},
    // The host's 7 now names this namespace, but its eth0 (which says 0)
    // leads to another: the number 7 was its dead neighbour's.
    {"FarEndLeadsElsewhere", 3, 7, false},
    {"HostNumberGivenToAnother", 0, 8, false},
    {"FarEndHasNoNumberForTheHost", std::nullopt, 7, false},
    {"HostHasNoNumberForIt", 0, std::nullopt, false},
};

class ReusedNumberTest : public HostReportTest, public ::testing::WithParamInterface<ReusedCase> {};

TEST_P(ReusedNumberTest, PairNamedOnlyWhenBothEndsConfirm) {
    const ReusedCase& c = GetParam();
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{2, "dead"}}, 1));
    add(space(300, {}, {{3, "heir"}}, 1));
    // The namespace the host's veth-a led to has gone before it is read.
    access.openFailures = {{1, ENOENT}};
    scriptVisit(kernel, {remote(3, "veth-a", 2, 7)});
    scriptVisit(kernel, {remote(2, "eth0", 3, 0)}).reply(nsidAnswer(c.farAnswer));
    kernel.scriptExchange().reply(nsidAnswer(c.homeAnswer));
    const std::string text = run();
    const std::string hostPeer = c.paired ? peerIn("eth0", 300) : unknownPeer;
    const std::string farPeer = c.paired ? peerIn("veth-a", 100, "current") : unknownPeer;
    EXPECT_EQ(text, "Network namespace 100, current: pid 1 (init)\n" + plainLine("veth-a") + veth +
                        hostPeer + "\n" +
                        "Network namespace 200: pid 2 (dead)\n"
                        "  Error entering namespace: no such file or directory\n\n"
                        "Network namespace 300: pid 3 (heir)\n" +
                        plainLine("eth0") + veth + farPeer + "\n");
    EXPECT_EQ(status, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, ReusedNumberTest, ::testing::ValuesIn(reusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostReportTest, FailedNsidQueryLeavesThePairUnresolved) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{2, "a"}}, 1));
    scriptVisit(kernel, {remote(3, "veth-a", 2, 0)});
    scriptFailure(scriptVisit(kernel, {remote(2, "eth0", 3, 0)}), EINVAL);
    kernel.scriptExchange().reply(nsidAnswer(0));
    EXPECT_EQ(run(), "Network namespace 100, current: pid 1 (init)\n" + plainLine("veth-a") + veth +
                         unknownPeer + "\n" + "Network namespace 200: pid 2 (a)\n" +
                         plainLine("eth0") + veth + unknownPeer + "\n");
    EXPECT_EQ(status, 0);
}

TEST_F(HostReportTest, PairBetweenTwoOtherNamespacesIsConfirmedFromBothSides) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{2, "outer"}}, 1));
    add(space(300, {}, {{3, "inner"}}, 1));
    scriptVisit(kernel, {link(1, "lo")});
    scriptVisit(kernel, {remote(7, "to-inner", 2, 4)});
    scriptVisit(kernel, {remote(2, "eth0", 7, 9)}).reply(nsidAnswer(9));
    // The outer one is entered again, once the inner one was read.
    kernel.scriptExchange().reply(nsidAnswer(4));
    const std::string text = run();
    EXPECT_NE(text.find(plainLine("to-inner") + veth + peerIn("eth0", 300)), std::string::npos)
        << text;
    EXPECT_NE(text.find(plainLine("eth0") + veth + peerIn("to-inner", 200)), std::string::npos)
        << text;
    EXPECT_EQ(entered(), (std::vector<std::size_t>{1, 1, 2}));
    EXPECT_EQ(nsidDatagrams(), (std::vector<std::vector<std::size_t>>{{1}, {2}}));
}

TEST_F(HostReportTest, NamespaceThatCannotBeReadGetsItsErrorLine) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {{"/run/netns/x"}}, {}, 0));
    add(space(300, {{"/run/docker/netns/y"}}, {}, 0));
    add(space(400, {}, {{3, "b"}}, 1));
    add(space(500, {}, {{4, "c"}}, 1));
    discovery.namespaces[2].openError = EACCES;
    discovery.uninspected.processes = {{EACCES, 3}};
    discovery.allProcessesSeen = false;
    access.enterFailures = {{1, EPERM}};
    access.openFailures = {{3, ENOENT}};
    scriptVisit(kernel, {link(1, "lo")});
    scriptVisit(kernel, {link(1, "lo")});
    EXPECT_EQ(run(), "Network namespace 100, current: pid 1 (init); some processes not seen\n" +
                         plainLine("lo") + "\n" +
                         "Network namespace 200, /run/netns/x: no processes seen\n"
                         "  Error entering namespace: operation not permitted\n\n"
                         "Network namespace 300, /run/docker/netns/y: no processes seen\n"
                         "  Error entering namespace: permission denied\n\n"
                         "Network namespace 400: pid 3 (b); some processes not seen\n"
                         "  Error entering namespace: no such file or directory\n\n"
                         "Network namespace 500: pid 4 (c); some processes not seen\n" +
                         plainLine("lo") + "\n" +
                         "Not shown: the network namespaces of 3 processes that could not be "
                         "inspected (permission denied)\n");
    EXPECT_EQ(status, 1);
    // The one after a refusal is still entered, from wherever the thread is.
    EXPECT_EQ(entered(), (std::vector<std::size_t>{1, 4}));
}

TEST_F(HostReportTest, WithoutAThreadOnlyTheCurrentNamespaceIsRead) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{2, "a"}}, 1));
    access.threadError = EAGAIN;
    scriptVisit(kernel, {link(1, "lo")});
    EXPECT_EQ(run(), "Network namespace 100, current: pid 1 (init)\n" + plainLine("lo") + "\n" +
                         "Network namespace 200: pid 2 (a)\n"
                         "  Error entering namespace: resource temporarily unavailable\n\n");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(access.entered.empty());
}

TEST_F(HostReportTest, RunningOutOfMemoryOnTheReadingThreadReachesTheCaller) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{2, "a"}}, 1));
    access.throwOnOpen = true;
    scriptVisit(kernel, {link(1, "lo")});
    EXPECT_THROW(readMade(found, access, kernel), std::bad_alloc);
    EXPECT_EQ(access.openNow(), 0U);
    EXPECT_TRUE(kernel.allClosed());
    EXPECT_EQ(writeOutOfMemoryLine(log.fd()), 0);
    EXPECT_EQ(log.text(), "Error making the report: cannot allocate memory\n");
}

TEST_F(HostReportTest, DiscoveryFailureIsALineAfterTheSections) {
    add(space(std::nullopt, {}, {}, 0, true));
    discovery.error = ENOENT;
    discovery.allProcessesSeen = false;
    discovery.uninspected.mounts = {{EACCES, 1}};
    scriptVisit(kernel, {link(1, "lo")});
    EXPECT_EQ(run(), "Network namespace unknown, current: no processes seen\n" + plainLine("lo") +
                         "\n" +
                         "Error finding network namespaces: no such file or directory\n"
                         "Not shown: any network namespaces behind 1 mount or mount table that "
                         "could not be read (permission denied)\n");
    EXPECT_EQ(status, 1);
}

// A failed link dump is one line, as in linkreport; a failed address dump,
// which serves every link, is said once, and the blocks go on without
// addresses.
TEST_F(HostReportTest, StillInterruptedDumpsAreSaidOnceInTheirNamespace) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{2, "a"}}, 1));
    for (int i = 0; i < 3; ++i)
        scriptLinks(kernel, {link(1, "lo")}, interruptedFlags);
    for (int i = 0; i < 3; ++i) {
        scriptAddresses(scriptLinks(kernel.scriptExchange(), {link(1, "lo"), link(2, "eth0")}),
                        {address(1, 127, 0, 0, 1)}, interruptedFlags);
    }
    EXPECT_EQ(run(),
              "Network namespace 100, current: pid 1 (init)\n"
              "Error listing links: results may be incomplete or inconsistent\n"
              "Network namespace 200: pid 2 (a)\n"
              "  Error getting addresses: results may be incomplete or inconsistent\n\n" +
                  plainLine("lo") + "\n" + plainLine("eth0") + "\n");
    EXPECT_EQ(status, 1);
}

// However many namespaces there are, and however few descriptors are left,
// only a few are open at once, and every pair is still confirmed.
struct DescriptorCase {
    const char* name;
    std::size_t containers;
    std::optional<std::size_t> limit;
    // How many nsid questions go in each datagram the host asks.
    std::vector<std::size_t> hostBatches;
    std::size_t mostOpen;

    friend void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }
};

const DescriptorCase descriptorCases[] = {
    // More namespaces than descriptors kept from the visits (256): the
    // current one's, the one visited and the kept ones are all that is open.
    {"ManyNamespaces", 300, std::nullopt, {64, 64, 64, 64, 44}, 258},
    {"FewDescriptorsLeft", 12, 5, {5, 5, 2}, 5},
};

class DescriptorTest : public HostReportTest,
                       public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorTest, OpenDescriptorsDoNotGrowWithTheNamespaces) {
    const DescriptorCase& c = GetParam();
    access.descriptorLimit = c.limit;
    add(space(100, {}, {}, 0, true));
    std::vector<LinkFields> hostLinks;
    for (std::size_t i = 1; i <= c.containers; ++i) {
        add(space(100 + i, {}, {}, 0));
        hostLinks.push_back(remote(static_cast<std::int32_t>(10 + i), "v" + std::to_string(i), 2,
                                   static_cast<std::int32_t>(i)));
    }
    scriptVisit(kernel, hostLinks);
    for (std::size_t i = 1; i <= c.containers; ++i) {
        scriptVisit(kernel, {remote(2, "eth0", static_cast<std::uint32_t>(10 + i), 0)})
            .reply(nsidAnswer(0));
    }
    ExchangeScript& host = kernel.scriptExchange();
    std::int32_t number = 1;
    for (const std::size_t batch : c.hostBatches) {
        for (std::size_t nth = 0; nth < batch; ++nth)
            host.reply(nsidAnswer(number++, static_cast<std::uint32_t>(nth)));
    }
    const std::string text = run();
    for (std::size_t i = 1; i <= c.containers; ++i) {
        const std::string name = "v" + std::to_string(i);
        EXPECT_NE(text.find(plainLine(name) + veth + peerIn("eth0", 100 + i)), std::string::npos)
            << name;
    }
    EXPECT_EQ(text.find("likely in another"), std::string::npos);
    EXPECT_LE(access.mostOpen, c.mostOpen);
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptorTest, ::testing::ValuesIn(descriptorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Namespaces that went away during the run.

TEST(DropNamespacesGoneTest, LeavesOutOnlyThoseGoneAndKeepsTheOrder) {
    Discovery discovery;
    HostReading reading;
    // (current, enterError) of each namespace, in order.
    const std::vector<std::pair<bool, int>> spaces{
        {true, ENOENT}, {false, 0},     {false, ENOENT}, {false, EACCES},
        {false, ESRCH}, {false, EPERM}, {false, 0},
    };
    for (std::size_t i = 0; i < spaces.size(); ++i) {
        netns::NetworkNamespace space;
        space.current = spaces[i].first;
        space.id = netns::NamespaceId{4, 4026532000 + i};
        discovery.namespaces.push_back(space);
        NamespaceReading read;
        read.enterError = spaces[i].second;
        reading.namespaces.push_back(read);
    }
    dropNamespacesGone(discovery, reading);
    std::vector<std::uint64_t> inodes;
    std::vector<int> errors;
    for (std::size_t i = 0; i < discovery.namespaces.size(); ++i) {
        inodes.push_back(discovery.namespaces[i].id->inode);
        errors.push_back(reading.namespaces[i].enterError);
    }
    // The current namespace stays whatever happened to it.
    EXPECT_EQ(inodes, (std::vector<std::uint64_t>{4026532000, 4026532001, 4026532003, 4026532005,
                                                  4026532006}));
    EXPECT_EQ(errors, (std::vector<int>{ENOENT, 0, EACCES, EPERM, 0}));
}

}  // namespace
}  // namespace linkreport::hostreport

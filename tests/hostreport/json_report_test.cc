// SPDX-License-Identifier: MIT
// The JSON document against the text report of the same reading: for every
// kind of namespace, peer, failure and hostile name, the document is valid,
// passes the schema, reads back to the text byte for byte, and gives the
// same exit status.
#include "hostreport/json_report.h"
#include "hostreport/check_report.h"
#include "hostreport/text_report.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hand_reading.h"
#include "host_harness.h"
#include "hostmodel/exit_status.h"
#include "json_agreement.h"
#include "owners/owner.h"
#include "report/report.h"
#include "styling/colour_profile.h"

namespace linkreport::hostreport {
namespace {

using netns::NetworkNamespace;
using rtnetlink::QueryError;
using namespace hand;

// What `write` wrote to a descriptor, and what it returned (0, or the
// errno of a failed write).
struct Written {
    std::string bytes;
    int status = -1;
};

Written capture(const std::function<int(int)>& write) {
    Written written;
    const int fd = ::memfd_create("report", MFD_CLOEXEC);
    written.status = write(fd);
    written.bytes = testing::readAll(fd);
    ::close(fd);
    return written;
}

// A mask of all ones, of `size` bytes; the /64 of an IPv6 address.
std::vector<std::uint8_t> full(std::size_t size) {
    return std::vector<std::uint8_t>(size, 0xFF);
}
std::vector<std::uint8_t> half() {
    std::vector<std::uint8_t> mask(16, 0);
    std::fill(mask.begin(), mask.begin() + 8, 0xFF);
    return mask;
}
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> bytes, std::uint8_t last) {
    bytes.push_back(last);
    return bytes;
}

struct AgreementCase {
    const char* name;
    // A plain function pointer, so a builder cannot capture anything; all it makes goes into the
    // Host it is given.
    void (*build)(Host&);
    // The exit status expected of the text report; the JSON status is then compared with that one.
    int status;

    friend void PrintTo(const AgreementCase& c, std::ostream* out) { *out << c.name; }
};

const AgreementCase agreementCases[] = {
    {"EveryKindOfPeerAndCollidingIndexes",
     [](Host& h) {
         h.space(4026531840, true).processCount = 0;
         h.link(loopback, {net({127, 0, 0, 1}, 8)});
         h.link({.index = 3, .name = "br0", .mtu = 1500, .up = true, .kind = "bridge"},
                {net({10, 77, 0, 1}, 24), net({10, 77, 1, 1}, 16), std::nullopt});
         h.link(veth(2, "h-c1", 2, 0), {}, pairing::PeerInNamespace{"eth0", 4026532001});
         h.link(veth(4, "pa", 5));
         h.link(veth(5, "pb", 4));
         h.link(veth(6, "lost", 2, 1));
         h.link({.index = 7, .name = "tun0", .mtu = 1400, .kind = "tun"});
         NetworkNamespace& c = h.space(4026532001);
         c.mountPaths = {{"/run/netns/c1", std::nullopt}, {"/run/user/1001/netns/rootless", 4321}};
         c.lowestProcesses = {{10, "sleep"}, {11, "sh"}, {12, "nginx"}};
         c.processCount = 5;
         h.link(loopback);
         h.link(veth(2, "eth0", 2, 0), {net({10, 77, 0, 2}, 24)},
                pairing::PeerInNamespace{"h-c1", 4026531840});
     },
     0},
    {"Ipv6StateAndParents",
     [](Host& h) {
         h.space(4026531840, true).processCount = 0;
         h.link(loopback, {net({127, 0, 0, 1}, 8)});
         h.last().dump.addresses.addresses.back().push_back(
             {.network = rtnetlink::Network{std::vector<std::uint8_t>(15, 0) + 1, full(16)},
              .family = AF_INET6,
              .scope = RT_SCOPE_HOST,
              .flags = IFA_F_PERMANENT});
         LinkRecord& bond = h.link({.index = 3, .name = "bond0", .mtu = 1500, .kind = "bond"});
         bond.operState = IF_OPER_DOWN;
         LinkRecord& vlan = h.link({.index = 4,
                                    .name = "bond0.100",
                                    .mtu = 1500,
                                    .up = true,
                                    .parentIndex = 3,
                                    .kind = "vlan"},
                                   {net({10, 0, 0, 1}, 24)});
         vlan.operState = IF_OPER_LOWERLAYERDOWN;
         vlan.vlanId = 100;
         h.last().dump.addresses.addresses.back().push_back(
             {.network =
                  rtnetlink::Network{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                                     half()},
              .family = AF_INET6,
              .flags = IFA_F_TENTATIVE | IFA_F_DADFAILED});
         h.link(veth(5, "pa", 6)).operState = IF_OPER_LOWERLAYERDOWN;
         LinkRecord down = veth(6, "pb", 5);
         down.up = false;
         h.link(down);
         LinkRecord& vx =
             h.link({.index = 7, .name = "vx0", .mtu = 1450, .up = true, .kind = "vxlan"});
         vx.operState = IF_OPER_UP;
         vx.carrier = true;
         vx.vni = 42;
         vx.counters = rtnetlink::LinkCounters{.rxPackets = 3, .txBytes = std::uint64_t{1} << 32U};
         h.last().parents = pairing::localParents(h.last().dump.links.links);
         h.space(4026532001).mountPaths = {{"/run/netns/c", std::nullopt}};
         LinkRecord mv{.index = 2,
                       .name = "mv0",
                       .mtu = 1500,
                       .up = true,
                       .parentIndex = 3,
                       .kind = "macvlan",
                       .linkNetnsId = 0};
         mv.operState = IF_OPER_LOWERLAYERDOWN;
         h.link(mv);
         LinkRecord lost{.index = 3,
                         .name = "ipv0",
                         .mtu = 1500,
                         .parentIndex = 9,
                         .kind = "ipvlan",
                         .linkNetnsId = 4};
         h.link(lost);
         h.last().parents = {pairing::ParentLink{"bond0", 3, 4026531840, false},
                             pairing::ParentElsewhere{}};
     },
     0},
    {"EveryFailureLine",
     [](Host& h) {
         h.space(4026531840, true);
         h.link(loopback);
         h.last().dump.addresses.error = QueryError{"permission denied", EACCES};
         h.space(4026532001).openError = EACCES;
         h.last().enterError = EACCES;
         h.space(4026532002);
         h.last().dump.links.error = QueryError{"no buffer space available", ENOBUFS};
         // Without links the address failure shows nowhere.
         h.space(4026532003);
         h.last().dump.addresses.error = QueryError{"interrupted", EINTR};
         h.discovery.error = EMFILE;
         h.discovery.allProcessesSeen = false;
         h.discovery.uninspected.processes = {{EACCES, 7}, {ESRCH, 1}};
         h.discovery.uninspected.scans = {{EACCES, 1}};
         h.discovery.uninspected.mounts = {{ENAMETOOLONG, 2}};
         h.discovery.uninspected.sockets = {{EPERM, 3}};
         h.discovery.uninspected.mountTablesPastBudget = 2;
     },
     1},
    {"UnknownInodeAndProcessesUnseen",
     [](Host& h) {
         h.space(0, true).processCount = 0;
         h.link(loopback);
         // With allProcessesSeen false, a count of 0 means that none was seen, not that none
         // exists.
         h.space(4026532001).processCount = 0;
         h.discovery.allProcessesSeen = false;
         h.discovery.uninspected.processes = {{EACCES, 1}};
     },
     1},
    {"ChildPidNamespace",
     [](Host& h) {
         NetworkNamespace& here = h.space(4026531840, true);
         here.lowestProcesses = {{1, "sh"}, {7, "linkreport-all"}};
         here.processCount = 2;
         h.link(loopback);
         h.space(4026532001).mountPaths.push_back({"/run/netns/advs7", std::nullopt});
         h.discovery.allProcessesSeen = false;
         h.discovery.childPidNamespace = true;
     },
     1},
    {"ChildPidNamespaceAndProcessesNotInspected",
     [](Host& h) {
         h.space(4026531840, true);
         h.link(loopback);
         h.discovery.allProcessesSeen = false;
         h.discovery.childPidNamespace = true;
         h.discovery.uninspected.scans = {{EACCES, 2}};
     },
     1},
    {"HostileNamesEverywhere",
     [](Host& h) {
         NetworkNamespace& here = h.space(4026531840, true);
         for (std::size_t i = 0; i < hostileNames.size(); ++i) {
             here.mountPaths.push_back({"/run/netns/" + hostileNames[i], std::nullopt});
             if (i < 3)
                 here.lowestProcesses.push_back({static_cast<pid_t>(i + 1), hostileNames[i]});
             const auto index = static_cast<std::int64_t>(i) + 1;
             // Pairs in this namespace, and every third far away.
             if (i % 3 == 2) {
                 h.link(veth(index, hostileNames[i], 2, 0), {},
                        pairing::PeerInNamespace{hostileNames[i - 1], 4026532001});
             } else {
                 h.link(veth(index, hostileNames[i], static_cast<std::int64_t>(i ^ 1U) + 1));
             }
         }
         here.processCount = 4;
         h.link({.index = 99, .name = "odd", .kind = "bad\x1b\xff"});
     },
     0},
    // Owner lines, a port's master and the far namespace's first owner or
    // path on the peer line, in both outputs alike.
    {"OwnersMastersAndPeerLabels",
     [](Host& h) {
         h.space(4026531840, true).processCount = 0;
         h.link(loopback);
         h.link({.index = 3, .name = "br0", .mtu = 1500, .up = true, .kind = "bridge"});
         h.link(veth(4, "veth1a2b", 2, 0), {}, pairing::PeerInNamespace{"eth0", 4026532001})
             .masterIndex = 3;
         h.link(veth(5, "veth3c4d", 2, 1), {}, pairing::PeerInNamespace{"eth0", 4026532002})
             .masterIndex = 3;
         h.space(4026532001).processCount = 0;
         h.last().owners = {
             {.kind = owners::Owner::Kind::kubernetesPod,
              .name = "we\x1b(b), c",
              .uid = "1c2d3e4f-0000-4000-8000-000000000001",
              .podNamespace = "default"},
             {.kind = owners::Owner::Kind::docker, .id = std::string(64, 'a'), .name = "web"},
             {.kind = owners::Owner::Kind::crio, .id = std::string(64, 'b')},
         };
         h.link(veth(2, "eth0", 4, 0), {}, pairing::PeerInNamespace{"veth1a2b", 4026531840});
         h.space(4026532002).mountPaths.push_back({"/run/netns/db, x", std::nullopt});
         h.last().owners = {{.kind = owners::Owner::Kind::lxc, .name = "build"}};
         h.space(4026532003).mountPaths.push_back({"/run/netns/plain", std::nullopt});
         h.link(veth(2, "eth0", 5, 0), {}, pairing::PeerInNamespace{"veth3c4d", 4026531840});
     },
     0},
    // What the trust rule decided: a user's owners, an unconfirmed one, a
    // "/" inside a pod's names, and the owners left unnamed.
    {"OwnersTheTrustRuleWithheld",
     [](Host& h) {
         h.space(4026531840, true).processCount = 0;
         h.last().owners = {
             {.kind = owners::Owner::Kind::docker, .id = std::string(64, 'a'), .confirmed = false},
         };
         h.link(loopback);
         h.space(4026532001).processCount = 0;
         h.last().owners = {
             {.kind = owners::Owner::Kind::kubernetesPod,
              .name = "b\nc/d",
              .uid = "1c2d3e4f-0000-4000-8000-000000000001",
              .podNamespace = "a\x1b/b"},
             {.kind = owners::Owner::Kind::podman, .id = std::string(64, 'c'), .user = 1000},
             {.kind = owners::Owner::Kind::lxc, .name = "c1", .user = 0},
         };
         h.reading.unnamedOwners = {{{EACCES, 2}}, {{EMFILE, 1}}, 3};
     },
     1},
};

class JsonAgreementTest : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(JsonAgreementTest, DocumentReadsBackToTheTextWithItsStatus) {
    const std::string why = testing::jsonCheckUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Host host;
    GetParam().build(host);
    const Written text = capture([&](int fd) {
        return writeHostReport(host.model(), report::reportStyles(), fd,
                               styling::ColourProfile::Plain);
    });
    const Written json = capture([&](int fd) { return writeHostJson(host.model(), fd); });
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(host.model().exitStatus, GetParam().status);
    EXPECT_EQ(testing::jsonDisagreement(json.bytes, text.bytes), "") << json.bytes;
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, JsonAgreementTest, ::testing::ValuesIn(agreementCases),
                         [](const auto& info) { return std::string(info.param.name); });

// CNI files past the read budget leave stale-* findings unlooked for: the
// text and the document both say so, and the report is partial.
TEST(JsonReportTest, CniFilesPastTheBudgetAreAReason) {
    const std::string why = testing::jsonCheckUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Host host;
    host.space(4026531840, true).processCount = 0;
    host.link(loopback);
    host.reading.cni.pastBudget = 2;
    const Written text = capture([&](int fd) {
        return writeHostReport(host.model(), report::reportStyles(), fd,
                               styling::ColourProfile::Plain);
    });
    const Written json = capture([&](int fd) { return writeHostJson(host.model(), fd); });
    EXPECT_NE(json.bytes.find("\"notShown\":{\"processes\":0,\"error\":\"past the 64 MiB read "
                              "budget\",\"reasons\":[{\"what\":\"cni-budget\",\"count\":2,"
                              "\"error\":\"past the 64 MiB read budget\"}]}"),
              std::string::npos)
        << json.bytes;
    EXPECT_EQ(testing::jsonDisagreement(json.bytes, text.bytes), "") << json.bytes;
    EXPECT_EQ(host.model().exitStatus, exitPartial);
}

// A finding about a mount point says which mount namespace it is in, so
// that a clean-up does not act on a namespace of that name elsewhere.
TEST(JsonReportTest, AFindingAboutAPathSaysItsMountNamespace) {
    const std::string why = testing::jsonCheckUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Host host;
    host.space(4026531840, true).processCount = 1;
    host.link(loopback);
    host.space(4026532777).mountPaths = {{"/run/netns/cni-a", std::nullopt},
                                         {"/run/netns/cni-b", 4242}};
    host.space(4026532778).mountPaths = {{"/run/netns/cni-c", 4242}};
    const Written json = capture([&](int fd) { return writeHostJson(host.model(), fd); });
    for (const char* expected : {R"("path":"/run/netns/cni-a","mountNamespacePid":null})",
                                 R"("path":"/run/netns/cni-c","mountNamespacePid":4242})"}) {
        EXPECT_NE(json.bytes.find(std::string(R"("kind":"leaked-namespace")")), std::string::npos);
        EXPECT_NE(json.bytes.find(expected), std::string::npos) << expected << "\n" << json.bytes;
    }
    EXPECT_EQ(testing::jsonInvalidity(json.bytes), "") << json.bytes;
}

// Documents written before the findings lack them and still pass.
TEST(JsonReportTest, DocumentWithoutFindingsIsValid) {
    const std::string why = testing::jsonCheckUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(testing::jsonInvalidity(R"({"schema":1,"namespaces":[],"notShown":null,"error":null})"
                                      "\n"),
              "");
}

TEST(JsonReportTest, OutOfMemoryDocumentIsValid) {
    const std::string why = testing::jsonCheckUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const Written json = capture([](int fd) { return writeOutOfMemoryJson(fd); });
    EXPECT_EQ(testing::jsonInvalidity(json.bytes), "") << json.bytes;
}

}  // namespace
}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// The findings of hand-built readings: each kind where it is proven, the
// near misses where it is not, and the holder-dependent kinds withheld
// where some process went unseen.

#include "findings/findings.h"

#include "hostmodel/finding_texts.h"
#include "hostreport/hand_reading.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace linkreport::findings {
namespace {

using hostreport::hand::End;
using netns::MountPath;
using netns::NamespaceId;
using owners::Owner;

const std::string deadId = "5a7b9c0d1e2f00112233445566778899aabbccddeeff00112233445566778899";
const std::string liveId = "4960d13a1cce00112233445566778899aabbccddeeff00112233445566778899";

// The shared hand-built host, with the current namespace made first; every
// namespace holds a process unless it is made without.
struct Host : hostreport::hand::Host {
    Host() { heldSpace(4026531833, 1).current = true; }

    Findings findings() const { return model().findings; }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const hostreport::HostModel made = model();
        for (const Finding& finding : made.findings.found) {
            out.push_back(std::string(kindName(finding.kind)) + ": " +
                          hostreport::findingMessage(made, finding));
        }
        return out;
    }
};

Owner docker(const std::string& id, const std::string& name) {
    return Owner{Owner::Kind::docker, id, name, "", ""};
}

TEST(Findings, TheIssuesExampleLines) {
    Host host;
    host.heldSpace(4026532777, 0, {"/run/netns/cni-4f1c7a2e"});
    const std::size_t web = 2;
    host.heldSpace(4026532301).id = NamespaceId{4, 4026532301};
    host.reading.namespaces[web].owners.push_back(docker(liveId, "web"));
    auto [outer, inner] = host.veth(0, "veth1a2b", web, "eth0");
    host.at(inner).mtu = 1450;
    host.reading.cni.leases.push_back({"/var/lib/cni/networks/cbr0/10.88.0.7", deadId});
    EXPECT_EQ(host.lines(),
              (std::vector<std::string>{
                  "leaked-namespace: network namespace 4026532777, /run/netns/cni-4f1c7a2e, no "
                  "process holds it",
                  "mtu-mismatch: veth1a2b (1500) in network namespace 4026531833 (current) and "
                  "eth0 (1450) in network namespace 4026532301 (Docker container web "
                  "(4960d13a1cce))",
                  "stale-ipam-lease: /var/lib/cni/networks/cbr0/10.88.0.7 names container "
                  "5a7b9c0d1e2f, which is not running",
              }));
}

TEST(Findings, LeakedNamespaceOnlyAtARuntimesPathAndWithNoHolder) {
    struct Case {
        std::string path;
        std::size_t processes;
        bool leaked;
    };
    const Case cases[] = {
        {"/run/netns/cni-4f1c7a2e", 0, true},
        {"/var/run/netns/cni-4f1c7a2e", 0, true},
        {"/run/docker/netns/1c2d3e4f5a6b", 0, true},
        {"/var/run/docker/netns/1c2d3e4f5a6b", 0, true},
        {"/run/netns/netns-0a1b2c3d-4e5f", 0, true},
        {"/run/netns/cni-4f1c7a2e", 2, false},
        {"/run/netns/blue", 0, false},
        {"/run/netns/cni-", 0, false},
        {"/run/netns/cni-a/b", 0, false},
        {"/run/docker/netns/", 0, false},
        {"/tmp/run/netns/cni-4f1c7a2e", 0, false},
        {"/run/user/1000/netns/netns-1", 0, false},
    };
    for (const Case& c : cases) {
        Host host;
        host.heldSpace(4026532777, c.processes, {"/run/netns/blue0", c.path});
        const Findings got = host.findings();
        EXPECT_EQ(got.found.size(), c.leaked ? 1U : 0U) << c.path;
        if (c.leaked && got.found.size() == 1) {
            EXPECT_EQ(got.found[0].kind, FindingKind::leakedNamespace);
            EXPECT_EQ(got.found[0].namespaces, std::vector<std::uint64_t>{4026532777});
            EXPECT_EQ(got.found[0].path, c.path);
        }
    }
}

TEST(Findings, LeakedNamespaceSeenInAnotherMountNamespaceSaysWhose) {
    Host host;
    host.heldSpace(4026532777, 0).mountPaths.push_back(MountPath{"/run/netns/cni-x", 4242});
    EXPECT_EQ(host.lines(),
              std::vector<std::string>{"leaked-namespace: network namespace 4026532777, "
                                       "/run/netns/cni-x (mount namespace of pid 4242), no process "
                                       "holds it"});
}

// Only on the end that a leaked namespace leaves in one that is not: a
// mount of the user's (ip netns add) holds its namespace, and a pair
// between two leaked namespaces is theirs, which leaked-namespace names.
TEST(Findings, DanglingVethOnTheEndWhoseFarNamespaceIsLeaked) {
    Host host;
    host.heldSpace(4026532400, 0, {"/run/netns/cni-a"});
    host.heldSpace(4026532401, 0, {"/run/netns/cni-b"});
    host.heldSpace(4026532402, 0, {"/run/netns/blue"});
    const auto [hostEnd, cniEnd] = host.veth(0, "vb", 1, "eth0");
    host.veth(1, "ga", 2, "gb");
    host.veth(0, "vu", 3, "eth0");
    host.veth(3, "ua", 1, "ub");
    // A pair inside one unheld namespace belongs to it alone.
    host.veth(2, "la", 2, "lb");
    const Findings got = host.findings();
    EXPECT_EQ(host.lines(),
              (std::vector<std::string>{
                  "dangling-veth: vb in network namespace 4026531833 (current) has its peer "
                  "eth0 in network namespace 4026532400 (/run/netns/cni-a), which no process "
                  "holds",
                  "dangling-veth: ua in network namespace 4026532402 (/run/netns/blue) has its "
                  "peer ub in network namespace 4026532400 (/run/netns/cni-a), which no process "
                  "holds",
                  "leaked-namespace: network namespace 4026532400, /run/netns/cni-a, no process "
                  "holds it",
                  "leaked-namespace: network namespace 4026532401, /run/netns/cni-b, no process "
                  "holds it",
              }));
    ASSERT_FALSE(got.found.empty());
    EXPECT_EQ(got.found[0].links,
              (std::vector<LinkReference>{{4026531833, host.at(hostEnd).index},
                                          {4026532400, host.at(cniEnd).index}}));
    EXPECT_EQ(got.found[0].namespaces, (std::vector<std::uint64_t>{4026531833, 4026532400}));
}

// Two networks on one bridge: the kernel lowers it to the smaller port, so
// no port is below it, yet the larger's frames are lost. Each port names
// the owner behind it; the bridge's own address is its domain's.
TEST(Findings, PortsOfOneBridgeThatDifferAndTheBridgesOwnAddress) {
    Host host;
    host.heldSpace(4026532500);
    host.reading.namespaces[1].owners.push_back(docker(liveId, "web"));
    host.heldSpace(4026532501);
    const End bridge = host.bridge(0, "cni0", 1400);
    const auto [p1, c1] = host.veth(0, "veth1", 1, "eth0");
    const auto [p2, c2] = host.veth(0, "veth2", 2, "eth0");
    host.at(p2).mtu = 1400;
    host.at(c2).mtu = 1400;
    host.enslave(p1, bridge);
    host.enslave(p2, bridge);
    host.address(bridge, "10.22.0.1");
    host.address(c2, "10.22.0.1");
    static_cast<void>(c1);
    EXPECT_EQ(host.lines(),
              (std::vector<std::string>{
                  "duplicate-address: 10.22.0.1 on cni0 in network namespace 4026531833 "
                  "(current) and eth0 in network namespace 4026532501",
                  "mtu-mismatch: the ports of cni0 (1400) in network namespace 4026531833 "
                  "(current) differ: veth1 (1500) to eth0 in network namespace 4026532500 "
                  "(Docker container web (4960d13a1cce)) and veth2 (1400) to eth0 in network "
                  "namespace 4026532501",
              }));
    // A port below its bridge is a finding of its own, and not also this.
    host.at(bridge).mtu = 1500;
    const Findings lowered = host.findings();
    for (const Finding& finding : lowered.found)
        EXPECT_NE(finding.form, Finding::Form::portsOfBridge);
}

// A bridge admin DOWN cuts off each port that is UP; one DOWN with its
// ports DOWN too, or UP, is no finding.
TEST(Findings, BridgeDownNamesThePortsUpAndWhomItCutsOff) {
    Host host;
    host.heldSpace(4026532600);
    host.reading.namespaces[1].owners.push_back(docker(liveId, "web"));
    const End down = host.bridge(0, "cni0");
    host.at(down).up = false;
    const auto [p1, c1] = host.veth(0, "veth1", 1, "eth0");
    const auto [p2, c2] = host.veth(0, "veth2", 0, "veth2x");
    const auto [p3, c3] = host.veth(0, "veth3", 0, "veth3x", false);
    for (const End port : {p1, p2, p3})
        host.enslave(port, down);
    const End quiet = host.bridge(0, "br1");
    host.at(quiet).up = false;
    const auto [q1, q1x] = host.veth(0, "q1", 0, "q1x", false);
    host.enslave(q1, quiet);
    static_cast<void>(c1);
    static_cast<void>(c2);
    static_cast<void>(c3);
    static_cast<void>(q1x);
    const Findings got = host.findings();
    EXPECT_EQ(host.lines(),
              std::vector<std::string>{
                  "bridge-down: cni0 in network namespace 4026531833 (current) is DOWN with 2 "
                  "ports UP, cutting off eth0 in network namespace 4026532600 (Docker container "
                  "web (4960d13a1cce))"});
    ASSERT_EQ(got.found.size(), 1U);
    EXPECT_EQ(got.found[0].links, (std::vector<LinkReference>{{4026531833, host.at(down).index},
                                                              {4026531833, host.at(p1).index},
                                                              {4026531833, host.at(p2).index}}));
    EXPECT_EQ(got.found[0].namespaces, (std::vector<std::uint64_t>{4026531833, 4026532600}));
}

TEST(Findings, AnEndThatWasNotConfirmedIsNoPeer) {
    Host host;
    host.heldSpace(4026532400, 0, {"/run/netns/blue"});
    auto [hostEnd, far] = host.veth(0, "vb", 1, "eth0", true);
    host.at(far).up = false;
    host.at(far).mtu = 1400;
    host.reading.namespaces[0].remotePeers[hostEnd.link].reset();
    host.reading.namespaces[1].remotePeers[far.link].reset();
    EXPECT_EQ(host.lines(), std::vector<std::string>{});
}

TEST(Findings, StaleLeasesAndResultsNameNoLiveSandbox) {
    Host host;
    host.reading.namespaces[0].owners.push_back(docker(liveId, "web"));
    const std::string recorded(64, 'c');
    host.reading.cni.recordedSandboxes.insert(recorded);
    host.reading.cni.leases = {
        {"/var/lib/cni/networks/cbr0/10.88.0.7", deadId},
        {"/var/lib/cni/networks/cbr0/10.88.0.8", liveId},
        {"/var/lib/cni/networks/cbr0/10.88.0.9", recorded},
        {"/var/lib/cni/networks/cbr0/10.88.0.10", "not-an-id"},
        {"/var/lib/cni/networks/we:ird/10.88.0.11", deadId},
    };
    host.reading.cni.results = {
        {"/var/lib/cni/results/cbr0-" + deadId + "-eth0", deadId},
        {"/var/lib/cni/results/cbr0-" + liveId + "-eth0", liveId},
    };
    const Findings got = host.findings();
    EXPECT_EQ(host.lines(),
              (std::vector<std::string>{
                  "stale-cni-result: /var/lib/cni/results/cbr0-" + deadId +
                      "-eth0 names container 5a7b9c0d1e2f, which is not running",
                  "stale-ipam-lease: /var/lib/cni/networks/cbr0/10.88.0.7 names container "
                  "5a7b9c0d1e2f, which is not running",
                  "stale-ipam-lease: /var/lib/cni/networks/we\\x3aird/10.88.0.11 names "
                  "container 5a7b9c0d1e2f, which is not running",
              }));
    ASSERT_EQ(got.found.size(), 3U);
    EXPECT_EQ(got.found[1].path, "/var/lib/cni/networks/cbr0/10.88.0.7");
    EXPECT_TRUE(got.found[1].namespaces.empty());
}

// An unseen holder: a process not inspected or not scanned, a socket not
// copied, a child PID namespace, discovery failed.
TEST(Findings, AnUnseenHolderWithholdsEveryHolderKindAndNothingElse) {
    const std::vector<void (*)(netns::Discovery&)> unseen{
        [](netns::Discovery& d) { d.error = ENOENT; },
        [](netns::Discovery& d) { d.uninspected.processes[EACCES] = 1; },
        [](netns::Discovery& d) { d.uninspected.scans[EACCES] = 1; },
        [](netns::Discovery& d) { d.uninspected.sockets[EPERM] = 1; },
        [](netns::Discovery& d) { d.childPidNamespace = true; },
    };
    for (std::size_t i = 0; i < unseen.size(); ++i) {
        Host host;
        unseen[i](host.discovery);
        host.heldSpace(4026532777, 0, {"/run/netns/cni-4f1c7a2e"});
        auto [outer, inner] = host.veth(0, "vb", 1, "eth0");
        host.at(inner).mtu = 1400;
        host.reading.cni.leases.push_back({"/var/lib/cni/networks/cbr0/10.88.0.7", deadId});
        host.reading.cni.results.push_back({"/var/lib/cni/results/x-" + deadId + "-eth0", deadId});
        const hostreport::HostModel model = host.model();
        EXPECT_FALSE(model.everyHolderSeen()) << i;
        EXPECT_EQ(model.withheldKinds().size(), 4U) << i;
        ASSERT_EQ(model.findings.found.size(), 1U) << i;
        EXPECT_EQ(model.findings.found[0].kind, FindingKind::mtuMismatch);
    }
    EXPECT_TRUE(Host().model().withheldKinds().empty());
}

TEST(Findings, MtuMismatchOncePerPairAndForAPortBelowItsBridge) {
    Host host;
    host.heldSpace(4026532500);
    const End br0 = host.bridge(0, "br0", 1500);
    auto [port, eth0] = host.veth(0, "vp", 1, "eth0");
    host.enslave(port, br0);
    host.at(port).mtu = 1400;
    host.at(eth0).mtu = 1400;
    // Both ends lower than the bridge: a port finding, and no pair finding.
    auto [high, low] = host.veth(0, "ha", 0, "hb");
    host.at(low).mtu = 9000;
    const End port2 = host.linkIn(0, {.index = 40, .name = "dummy0", .mtu = 9000});
    host.enslave(port2, br0);
    // A bond's port below the bond is not a bridge's.
    const End bond = host.linkIn(0, {.index = 41, .name = "bond0", .mtu = 9000, .kind = "bond"});
    const End slave = host.linkIn(0, {.index = 42, .name = "eth1", .mtu = 1500});
    host.enslave(slave, bond);
    EXPECT_EQ(host.lines(),
              (std::vector<std::string>{
                  "mtu-mismatch: ha (1500) in network namespace 4026531833 (current) and hb "
                  "(9000) in network namespace 4026531833 (current)",
                  "mtu-mismatch: vp (1400) in network namespace 4026531833 (current) is a port of "
                  "br0 (1500)",
              }));
    (void)high;
}

TEST(Findings, MtuMismatchOfAVxlanAboveWhatItsUnderlayLeaves) {
    Host host;
    const End underlay = host.linkIn(0, {.index = 10, .name = "eth0", .mtu = 1450});
    for (const auto& [name, mtu] : {std::pair{"vx0", 1450U}, std::pair{"vx1", 1400U}}) {
        const End vxlan = host.linkIn(
            0, {.index = mtu == 1450U ? 11 : 12, .name = name, .mtu = mtu, .kind = "vxlan"});
        host.at(vxlan).underlayIndex = host.at(underlay).index;
    }
    EXPECT_EQ(host.lines(), std::vector<std::string>{
                                "mtu-mismatch: vx0 (1450) in network namespace 4026531833 "
                                "(current) is a VXLAN over eth0 (1450), which leaves it at most "
                                "1400"});
}

// The kernel's own default MTU for a VXLAN, 50 below an IPv4 underlay's
// and 70 below an IPv6 one's, is the most that is no finding.
TEST(Findings, MtuMismatchOfAVxlanByItsUnderlayFamily) {
    struct Case {
        std::uint32_t mtu;
        bool ipv6Underlay;
        const char* expected;
    };
    const Case cases[] = {
        {1450, false, nullptr},
        {1430, true, nullptr},
        {1451, false,
         "vx (1451) in network namespace 4026531833 (current) is a VXLAN over "
         "eth0 (1500), which leaves it at most 1450"},
        {1431, true,
         "vx (1431) in network namespace 4026531833 (current) is a VXLAN over "
         "eth0 (1500), which leaves it at most 1430"},
        {1450, true,
         "vx (1450) in network namespace 4026531833 (current) is a VXLAN over "
         "eth0 (1500), which leaves it at most 1430"},
    };
    for (const Case& c : cases) {
        Host host;
        host.linkIn(0, {.index = 10, .name = "eth0"});
        const End vxlan =
            host.linkIn(0, {.index = 11, .name = "vx", .mtu = c.mtu, .kind = "vxlan"});
        host.at(vxlan).underlayIndex = 10;
        host.at(vxlan).ipv6Underlay = c.ipv6Underlay;
        std::vector<std::string> expected;
        if (c.expected != nullptr) expected.push_back(std::string("mtu-mismatch: ") + c.expected);
        EXPECT_EQ(host.lines(), expected) << c.mtu << (c.ipv6Underlay ? " over IPv6" : "");
    }
}

TEST(Findings, DuplicatesWithinOneL2DomainOnly) {
    Host host;
    const std::size_t a = 1;
    const std::size_t b = 2;
    const std::size_t c = 3;
    const std::size_t d = 4;
    host.heldSpace(4026532601);
    host.heldSpace(4026532602);
    host.heldSpace(4026532603);
    host.heldSpace(4026532604);
    const End br0 = host.bridge(0, "br0");
    const End br1 = host.bridge(0, "br1");
    for (const std::size_t space : {a, b}) {
        auto [port, far] = host.veth(0, "p" + std::to_string(space), space, "eth0");
        host.enslave(port, br0);
        host.address(far, "10.77.0.2");
        host.address(far, "2001:db8::2");
        host.address(far, "fe80::1");
        host.at(far).hardwareAddress = {2, 0, 0, 0, 0, 1};
    }
    // The same again behind another bridge: another domain.
    auto [port, far] = host.veth(0, "pc", c, "eth0");
    host.enslave(port, br1);
    host.address(far, "10.77.0.2");
    host.at(far).hardwareAddress = {2, 0, 0, 0, 0, 1};
    // A veth pair on no bridge is no domain.
    auto [e1, e2] = host.veth(0, "pd", d, "eth0");
    host.address(e1, "10.77.0.2");
    host.address(e2, "10.77.0.2");
    const Findings got = host.findings();
    EXPECT_EQ(host.lines(),
              (std::vector<std::string>{
                  "duplicate-address: 10.77.0.2 on eth0 in network namespace 4026532601 and eth0 "
                  "in network namespace 4026532602",
                  "duplicate-address: 2001:db8::2 on eth0 in network namespace 4026532601 and "
                  "eth0 in network namespace 4026532602",
                  "duplicate-mac: 02:00:00:00:00:01 on eth0 in network namespace 4026532601 and "
                  "eth0 in network namespace 4026532602",
              }));
    ASSERT_FALSE(got.found.empty());
    EXPECT_EQ(got.found[0].namespaces, (std::vector<std::uint64_t>{4026532601, 4026532602}));
}

TEST(Findings, DomainsJoinAcrossAVethBetweenBridgesAndCountThreeAsOne) {
    Host host;
    host.heldSpace(4026532601);
    const End br0 = host.bridge(0, "br0");
    const End br9 = host.bridge(1, "br9");
    auto [up, down] = host.veth(0, "trunk", 1, "trunk");
    host.enslave(up, br0);
    host.enslave(down, br9);
    const End p1 = host.linkIn(0, {.index = 30, .name = "tap0"});
    const End p2 = host.linkIn(1, {.index = 31, .name = "tap1"});
    const End p3 = host.linkIn(1, {.index = 32, .name = "tap2"});
    host.enslave(p1, br0);
    host.enslave(p2, br9);
    host.enslave(p3, br9);
    for (const End end : {p1, p2, p3})
        host.address(end, "192.0.2.9");
    EXPECT_EQ(host.lines(), std::vector<std::string>{
                                "duplicate-address: 192.0.2.9 on tap0 in network namespace "
                                "4026531833 (current), tap1 in network namespace 4026532601 and "
                                "tap2 in network namespace 4026532601"});
}

TEST(Findings, AddressesOfALinkWhoseDumpFailedProveNothing) {
    Host host;
    host.heldSpace(4026532601);
    host.heldSpace(4026532602);
    const End br0 = host.bridge(0, "br0");
    for (const std::size_t space : {1, 2}) {
        auto [port, far] = host.veth(0, "p" + std::to_string(space), space, "eth0");
        host.enslave(port, br0);
        host.address(far, "10.77.0.2");
    }
    host.reading.namespaces[2].dump.addresses.error = rtnetlink::QueryError{"boom", EIO, false};
    EXPECT_EQ(host.lines(), std::vector<std::string>{});
    host.reading.namespaces[2].dump.addresses.error.reset();
    host.reading.namespaces[2].enterError = EACCES;
    EXPECT_EQ(host.lines(), std::vector<std::string>{});
}

TEST(Findings, PeerDownOnTheEndThatIsUp) {
    Host host;
    host.heldSpace(4026532700);
    auto [hostEnd, far] = host.veth(0, "vx", 1, "eth0");
    host.at(far).up = false;
    auto [a, b] = host.veth(0, "da", 0, "db", false);
    (void)a;
    (void)b;
    const Findings got = host.findings();
    EXPECT_EQ(host.lines(), std::vector<std::string>{
                                "peer-down: vx in network namespace 4026531833 (current) is UP "
                                "and its peer eth0 in network namespace 4026532700 is DOWN"});
    ASSERT_EQ(got.found.size(), 1U);
    EXPECT_EQ(got.found[0].links, (std::vector<LinkReference>{{4026531833, host.at(hostEnd).index},
                                                              {4026532700, host.at(far).index}}));
}

TEST(Findings, SortedByKindThenNamespaceThenMessage) {
    Host host;
    host.heldSpace(4026532900);
    host.heldSpace(4026532800, 0, {"/run/netns/cni-b"});
    host.heldSpace(4026532700, 0, {"/run/netns/cni-a"});
    auto [x, y] = host.veth(1, "zz", 1, "aa");
    host.at(y).mtu = 1400;
    auto [p, q] = host.veth(0, "yy", 0, "bb");
    host.at(q).mtu = 1400;
    std::vector<std::string> kinds;
    for (const Finding& finding : host.findings().found) {
        kinds.push_back(std::string(kindName(finding.kind)) + " " +
                        std::to_string(finding.namespaces.front()));
    }
    // In the report's order of namespaces, not by inode.
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         "leaked-namespace 4026532800", "leaked-namespace 4026532700",
                         "mtu-mismatch 4026531833", "mtu-mismatch 4026532900"}));
    (void)x;
    (void)p;
}

TEST(Findings, HostileNamesAreEscapedAsInHeaders) {
    Host host;
    host.heldSpace(4026532700, 0, {"/run/netns/cni-a\n(b),c:d"});
    auto [a, b] = host.veth(0, "v\x1b[31m", 0, "w(1)");
    host.at(b).mtu = 1400;
    EXPECT_EQ(host.lines(),
              (std::vector<std::string>{
                  "leaked-namespace: network namespace 4026532700, "
                  "/run/netns/cni-a\\x0a\\x28b\\x29\\x2cc\\x3ad, no process holds it",
                  "mtu-mismatch: v\\x1b[31m (1500) in network namespace 4026531833 (current) and "
                  "w\\x281\\x29 (1400) in network namespace 4026531833 (current)",
              }));
    (void)a;
}

TEST(Findings, KindNamesAreStableAndInOrder) {
    const std::vector<std::string> names = {
        "bridge-down",  "dangling-veth", "duplicate-address", "duplicate-mac",   "leaked-namespace",
        "mtu-mismatch", "peer-down",     "stale-cni-result",  "stale-ipam-lease"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(kindName(static_cast<FindingKind>(i)), names[i]);
}

}  // namespace
}  // namespace linkreport::findings

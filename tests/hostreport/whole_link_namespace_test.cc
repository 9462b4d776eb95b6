// SPDX-License-Identifier: MIT
// The whole link over real namespaces, where the kernel decides: IPv6
// addresses and their DAD flags, the State line and its cause, parents in
// another namespace, and the counters of a pair that carried packets.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "host_harness.h"
#include "json_agreement.h"
#include "reading_both_ways.h"
#include "shared_world.h"

namespace linkreport::testing {
namespace {

// Namespace H holds mp0 (a veth up on both ends, the parent of a macvlan
// moved into C and of a VXLAN over it), dp0 (a veth down, the parent of a
// macvlan up in H) and the far ends of C's pd0 (whose peer pd1 is down) and
// k0 (with k1, the pair that carries pings). D1 and D2 hang off H's bridge
// and hold one IPv6 address, D1 first.
class WholeLinkHost {
public:
    WholeLinkHost() {
        tag = "lrw" + std::to_string(::getpid());
        const ShellResult built = runShell("T=" + tag + "\n" + setupScript);
        if (built.waitStatus != 0) {
            failure = "the setup failed:\n" + built.output;
            return;
        }
        hostInode = namespaceInode("/run/netns/" + tag + "-H");
        containerInode = namespaceInode("/run/netns/" + tag + "-C");
        secondInode = namespaceInode("/run/netns/" + tag + "-D2");
    }
    WholeLinkHost(const WholeLinkHost&) = delete;
    WholeLinkHost& operator=(const WholeLinkHost&) = delete;
    ~WholeLinkHost() {
        runShell("for n in H C D1 D2; do ip netns del " + tag + "-$n 2>/dev/null || true; done");
    }

    std::string tag, failure;
    std::uint64_t hostInode = 0, containerInode = 0, secondInode = 0;

private:
    static constexpr const char* setupScript = R"sh(
H=$T-H C=$T-C
for n in H C D1 D2; do ip netns add $T-$n; done
# No address of a link but those below: no address made from the MAC.
for n in H C D1 D2; do
  ip netns exec $T-$n sh -c 'echo 1 > /proc/sys/net/ipv6/conf/default/addr_gen_mode'
done
for n in H C D1 D2; do ip -n $T-$n link set lo up; done

ip -n $H link add mp0 type veth peer name mp1
ip -n $H link set mp1 up
ip -n $H link set mp0 up
ip -n $H link add mv0 link mp0 address 02:00:00:00:10:01 type macvlan mode bridge
ip -n $H link set mv0 netns $C
ip -n $C link set mv0 up
ip -n $C addr add 2001:db8::2/64 dev mv0 nodad
ip -n $C addr add fe80::1c2d:3eff:fe4f:5a6b/64 dev mv0 nodad
ip -n $H link add vx0 type vxlan id 42 dev mp0 dstport 4789

ip -n $H link add dp0 type veth peer name dp1
ip -n $H link add mvd link dp0 type macvlan mode bridge
ip -n $H link set mvd up

ip -n $H link add pd1 type veth peer name pd0 netns $C
ip -n $C link set pd0 up
# No carrier, so DAD never ends.
ip -n $C addr add 2001:db8:1::1/64 dev pd0

ip -n $H link add k1 type veth peer name k0 netns $C
ip -n $H addr add 10.99.0.2/30 dev k1
ip -n $C addr add 10.99.0.1/30 dev k0
ip -n $H link set k1 up
ip -n $C link set k0 up

ip -n $H link add br0 type bridge forward_delay 0 mcast_snooping 0
ip -n $H link set br0 up
for d in D1 D2; do
  ip -n $H link add h$d type veth peer name eth0 netns $T-$d
  ip -n $H link set h$d master br0 up
  ip -n $T-$d link set eth0 up
done
ip -n $T-D1 addr add 2001:db8:2::5/64 dev eth0
for i in $(seq 100); do
  ip -n $T-D1 -6 addr show dev eth0 | grep -q tentative || break
  sleep 0.1
done
ip -n $T-D2 addr add 2001:db8:2::5/64 dev eth0
for i in $(seq 100); do
  ip -n $T-D2 -6 addr show dev eth0 | grep -q dadfailed && break
  sleep 0.1
done
ip -n $T-D2 -6 addr show dev eth0 | grep -q dadfailed
)sh";
};

class WholeLinkTest : public SharedWorldTest<WholeLinkHost> {
protected:
    // The block of link `name` in the section of namespace `inode`, from
    // its link line to its blank line.
    static std::string blockOf(const Sections& sections, std::uint64_t inode,
                               const std::string& name) {
        const auto section = sections.byInode.find(inode);
        if (section == sections.byInode.end()) return "(no section)";
        const std::string& text = section->second;
        const std::size_t start = text.find("\n" + name + "  ");
        if (start == std::string::npos) return "(no block for " + name + ")";
        return text.substr(start + 1, text.find("\n\n", start) - start);
    }

    Sections report() const {
        const BinaryRun run = runBinary({"ip", "netns", "exec", world->tag + "-H"});
        EXPECT_EQ(run.errors, "");
        return splitSections(run.output);
    }
};

// The report runs in the host namespace: its label is "current".
std::string inHost(const WholeLinkHost& w) {
    return " in network namespace " + std::to_string(w.hostInode) + " (current)";
}

TEST_F(WholeLinkTest, Ipv6NetworksWithTheirTroubles) {
    const WholeLinkHost& w = *world;
    const Sections sections = report();
    const std::string mv0 = blockOf(sections, w.containerInode, "mv0");
    EXPECT_NE(mv0.find("\n   2001:db8::2/64\n   fe80::1c2d:3eff:fe4f:5a6b/64\n"), std::string::npos)
        << mv0;
    EXPECT_NE(blockOf(sections, w.containerInode, "pd0").find("\n   2001:db8:1::1/64 tentative\n"),
              std::string::npos)
        << blockOf(sections, w.containerInode, "pd0");
    const std::string failed = blockOf(sections, w.secondInode, "eth0");
    EXPECT_NE(failed.find("\n   2001:db8:2::5/64 tentative dadfailed\n"), std::string::npos)
        << failed;
    const std::string lo = blockOf(sections, w.containerInode, "lo");
    EXPECT_EQ(lo, "lo   65536 UP\n   127.0.0.1/8\n   ::1/128\n") << "loopback has no State line";
}

TEST_F(WholeLinkTest, StateLinesNameTheirCause) {
    const WholeLinkHost& w = *world;
    const Sections sections = report();
    // The kernel says DOWN or LOWERLAYERDOWN for a veth whose peer is down.
    const std::string pd0 = blockOf(sections, w.containerInode, "pd0");
    EXPECT_TRUE(std::regex_search(
        pd0, std::regex("\n   State: (LOWERLAYER)?DOWN, no carrier \\(peer pd1" +
                        std::regex_replace(inHost(w), std::regex(R"([()/.\-])"), "\\$&") +
                        " is DOWN\\)\n")))
        << pd0;
    EXPECT_NE(blockOf(sections, w.hostInode, "mvd")
                  .find("\n   State: LOWERLAYERDOWN, no carrier (parent dp0 is DOWN)\n"
                        "   Macvlan interface on dp0\n"),
              std::string::npos)
        << blockOf(sections, w.hostInode, "mvd");
    // Up and working, or down: no State line.
    EXPECT_EQ(blockOf(sections, w.hostInode, "mp0").find("State:"), std::string::npos);
    EXPECT_EQ(blockOf(sections, w.hostInode, "pd1").find("State:"), std::string::npos);
}

TEST_F(WholeLinkTest, ParentsInTheSameNamespaceAndAnother) {
    const WholeLinkHost& w = *world;
    const Sections sections = report();
    EXPECT_NE(blockOf(sections, w.containerInode, "mv0")
                  .find("\n   Macvlan interface on mp0" + inHost(w) + "\n"),
              std::string::npos)
        << blockOf(sections, w.containerInode, "mv0");
    EXPECT_NE(blockOf(sections, w.hostInode, "vx0").find("\n   VXLAN 42 on mp0\n"),
              std::string::npos)
        << blockOf(sections, w.hostInode, "vx0");
}

// One reading, written both ways: the JSON names the same parent, and reads
// back to the text.
TEST_F(WholeLinkTest, JsonNamesTheParentAndAgreesWithTheText) {
    const WholeLinkHost& w = *world;
    const BothReports both = readAndWriteBoth(0);
    ASSERT_EQ(both.failure, "");
    if (jsonCheckUnavailable().empty()) {
        EXPECT_EQ(jsonDisagreement(both.json, both.text), "");
    }
    rapidjson::Document document;
    document.Parse(both.json.c_str());
    ASSERT_FALSE(document.HasParseError());
    bool found = false;
    for (const auto& space : document["namespaces"].GetArray()) {
        if (!space["inode"].IsUint64() || space["inode"].GetUint64() != w.containerInode) continue;
        for (const auto& link : space["links"].GetArray()) {
            if (std::string(link["name"].GetString()) != "mv0") continue;
            found = true;
            ASSERT_TRUE(link["parent"].IsObject());
            EXPECT_STREQ(link["parent"]["name"].GetString(), "mp0");
            EXPECT_EQ(link["parent"]["namespace"].GetUint64(), w.hostInode);
            EXPECT_TRUE(link["parent"]["up"].GetBool());
            EXPECT_FALSE(link["parentUnknown"].GetBool());
            EXPECT_STREQ(link["operState"].GetString(), "up");
            EXPECT_TRUE(link["carrier"].GetBool());
        }
    }
    EXPECT_TRUE(found) << both.json;
}

// k0's counters, from the JSON of one whole reading.
struct PairCounters {
    std::uint64_t txPackets = 0, txBytes = 0, rxPackets = 0;
    bool found = false;
};

PairCounters countersOfK0(const WholeLinkHost& w) {
    PairCounters counters;
    const BothReports both = readAndWriteBoth(0);
    rapidjson::Document document;
    document.Parse(both.json.c_str());
    if (document.HasParseError()) return counters;
    for (const auto& space : document["namespaces"].GetArray()) {
        if (!space["inode"].IsUint64() || space["inode"].GetUint64() != w.containerInode) continue;
        for (const auto& link : space["links"].GetArray()) {
            if (std::string(link["name"].GetString()) != "k0" || !link["counters"].IsObject())
                continue;
            counters.found = true;
            counters.txPackets = link["counters"]["txPackets"].GetUint64();
            counters.txBytes = link["counters"]["txBytes"].GetUint64();
            counters.rxPackets = link["counters"]["rxPackets"].GetUint64();
        }
    }
    return counters;
}

TEST_F(WholeLinkTest, CountersMoveWithThePacketsThePairCarries) {
    const WholeLinkHost& w = *world;
    if (runShell("command -v ping").waitStatus != 0)
        GTEST_SKIP() << "ping is not installed (scripts/deps installs iputils-ping)";
    const PairCounters before = countersOfK0(w);
    ASSERT_TRUE(before.found);
    constexpr int pings = 5;
    // ping returns as each reply comes; the wait for one is only a bound
    // for a loaded host, where two seconds were not always enough.
    const ShellResult pinged = runShell("ip netns exec " + w.tag + "-C ping -q -n -c " +
                                        std::to_string(pings) + " -i 0.2 -W 60 10.99.0.2");
    ASSERT_EQ(pinged.waitStatus, 0) << pinged.output;
    const PairCounters after = countersOfK0(w);
    ASSERT_TRUE(after.found);
    // Each echo request goes out of k0 and each reply comes in, 84 bytes
    // apiece at the least; neighbour discovery may add a few.
    EXPECT_GE(after.txPackets - before.txPackets, std::uint64_t{pings});
    EXPECT_GE(after.rxPackets - before.rxPackets, std::uint64_t{pings});
    EXPECT_GE(after.txBytes - before.txBytes, std::uint64_t{pings} * 84);
}

}  // namespace
}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
// The whole report of the real binary, for links that a real kernel made.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_report.h"
#include "namespace_harness.h"

namespace linkreport::testing {
namespace {

struct NamespaceCase {
    std::string name;
    std::string setup;
    std::vector<std::string> arguments;
    std::string expected;
    // A device node the setup needs; the case is skipped without it.
    std::string requiredDevice;

    friend void PrintTo(const NamespaceCase& c, std::ostream* out) { *out << c.name; }
};

std::string lo() {
    return plainLinkLine("lo", "", 65536, false) + "\n";
}

NamespaceCase workedExample() {
    return {"WorkedExample", workedExampleSetup(), {}, workedExampleReport(Sgr::plain()), ""};
}

NamespaceCase argumentsIgnored() {
    NamespaceCase c = workedExample();
    c.name = "ArgumentsIgnored";
    c.arguments = {"--help", "-x", "lo"};
    return c;
}

NamespaceCase peerInAnotherNamespace() {
    // The peer moves into the network namespace of a sleeping process; the
    // wait makes sure that process has left this namespace first.
    return {"PeerInAnotherNamespace",
            "ip link add veth1 address aa:bb:cc:00:00:02 type veth"
            " peer name veth0 address aa:bb:cc:00:00:01\n"
            "unshare -n sleep 600 &\n"
            "holder=$!\n"
            "while [ \"$(readlink /proc/$holder/ns/net)\" = \"$(readlink /proc/$$/ns/net)\" ]; do\n"
            "  sleep 0.01\n"
            "done\n"
            "ip link set veth1 netns $holder\n",
            {},
            lo() + plainLinkLine("veth0", "aa:bb:cc:00:00:01", 1500, false) +
                "   Veth interface\n   Peer likely in another namespace\n\n",
            ""};
}

NamespaceCase pointToPoint() {
    // A tun device has no hardware address, and its point-to-point address
    // shows the local end with a full mask.
    return {"PointToPointWithoutHardwareAddress",
            "ip tuntap add dev tun0 mode tun\n"
            "ip addr add 10.9.0.1 peer 10.9.0.2/32 dev tun0\n"
            "ip link set tun0 up\n",
            {},
            lo() + "tun0   1500 UP\n   10.9.0.1/32\n\n",
            "/dev/net/tun"};
}

NamespaceCase severalAddresses() {
    // The kernel lists a secondary address (10.1.1.2, in the subnet of
    // 10.1.1.1) after every primary one, whatever the order of adding.
    return {"SeveralAddressesInDumpOrder",
            "ip link add br0 address 02:00:00:00:00:10 mtu 9000 type bridge\n"
            "for a in 192.168.7.9/24 10.1.1.1/24 10.1.1.2/24 172.16.5.4/12 10.255.255.254/32"
            " 0.0.0.1/0; do\n"
            "  ip addr add $a dev br0\n"
            "done\n"
            "ip link add br1 address 02:00:00:00:00:11 mtu 68 type bridge\n"
            "ip link set br1 up\n",
            {},
            lo() + plainLinkLine("br0", "02:00:00:00:00:10", 9000, false) +
                "   192.168.7.9/24\n   10.1.1.1/24\n   172.16.5.4/12\n   10.255.255.254/32\n"
                "   0.0.0.1/0\n   10.1.1.2/24\n\n" +
                plainLinkLine("br1", "02:00:00:00:00:11", 68, true) + "\n",
            ""};
}

NamespaceCase unusualNames() {
    // Valid UTF-8 stays as it is; a terminal control sequence and a byte
    // that is no UTF-8 come out escaped.
    return {"UnusualNames",
            "ip link add 'é漢' address 02:00:00:00:00:20 type bridge\n"
            "ip link add \"$(printf '\\033[31mx')\" address 02:00:00:00:00:21 type bridge\n"
            "ip link add \"$(printf 'a\\377b')\" address 02:00:00:00:00:22 type bridge\n",
            {},
            lo() + plainLinkLine("é漢", "02:00:00:00:00:20", 1500, false) + "\n" +
                plainLinkLine("\\x1b[31mx", "02:00:00:00:00:21", 1500, false) + "\n" +
                plainLinkLine("a\\xffb", "02:00:00:00:00:22", 1500, false) + "\n",
            ""};
}

NamespaceCase manyLinks() {
    // Enough links and addresses that every dump spans several datagrams.
    return {"TwoHundredLinks", manyLinksSetup(200), {}, manyLinksReport(200), ""};
}

class ReportInNamespace : public ::testing::TestWithParam<NamespaceCase> {};

TEST_P(ReportInNamespace, PrintsTheWholeReport) {
    const NamespaceCase& c = GetParam();
    if (!c.requiredDevice.empty() && ::access(c.requiredDevice.c_str(), R_OK | W_OK) != 0) {
        GTEST_SKIP() << c.requiredDevice << " is not usable here";
    }
    const RunResult result = runInNamespace({.setup = c.setup, .arguments = c.arguments});
    LINKREPORT_REQUIRE_BINARY_RAN(result);
    EXPECT_EQ(describeWaitStatus(result.waitStatus), "exited with status 0");
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Links, ReportInNamespace,
                         ::testing::Values(workedExample(), argumentsIgnored(),
                                           peerInAnotherNamespace(), pointToPoint(),
                                           severalAddresses(), unusualNames(), manyLinks()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace linkreport::testing

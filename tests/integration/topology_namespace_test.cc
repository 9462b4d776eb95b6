// SPDX-License-Identifier: MIT
// The whole report of the real binary for topologies that span several
// network namespaces, and for a link message longer than the receive buffer.
//
// The other namespaces belong to sleeping processes that the setup starts;
// the harness kills them after the run, and the namespaces go with them, so
// nothing is named or left behind on the host.

#include <gtest/gtest.h>

#include <string>

#include "expected_report.h"
#include "namespace_harness.h"

namespace linkreport::testing {
namespace {

// A setup script exits with this status, after printing the reason on its
// last line, when the kernel lacks what the case needs.
constexpr int unsupported = 77;

struct TopologyCase {
    std::string name;
    std::string setup;
    std::string expected;

    friend void PrintTo(const TopologyCase& c, std::ostream* out) { *out << c.name; }
};

// `newNamespace` leaves in $holder the pid of a process whose network
// namespace is new; the wait makes sure it has left this one.
const std::string newNamespace =
    "newNamespace() {\n"
    "  unshare -n sleep 600 </dev/null >/dev/null 2>&1 &\n"
    "  holder=$!\n"
    "  while [ \"$(readlink /proc/$holder/ns/net)\" = \"$(readlink /proc/$$/ns/net)\" ]; do\n"
    "    sleep 0.01\n"
    "  done\n"
    "}\n";

const std::string veth = "   Veth interface\n";
const std::string noPeer = "   Peer likely in another namespace\n";

std::string lo() {
    return plainLinkLine("lo", "", 65536, false) + "\n";
}

// A veth whose other end is in another namespace, down, without addresses.
std::string remoteEnd(const std::string& name, const std::string& address) {
    return plainLinkLine(name, address, 1500, false) + veth + noPeer + "\n";
}

TopologyCase crossedIndexes() {
    // Each end's IFLA_LINK names the other's index, but counted in the
    // namespace of its own partner.
    return {"CrossedIndexesAcrossNamespaces",
            newNamespace +
                "newNamespace; o2=$holder\n"
                "newNamespace; o3=$holder\n"
                "ip link add p0 index 10 address 02:00:00:00:00:10 type veth"
                " peer name p1 index 30 netns $o2\n"
                "ip link add q0 index 30 address 02:00:00:00:00:30 type veth"
                " peer name q1 index 10 netns $o3\n",
            lo() + remoteEnd("p0", "02:00:00:00:00:10") + remoteEnd("q0", "02:00:00:00:00:30")};
}

TopologyCase containerHost() {
    // Every container's eth0 is index 2, like the host's own uplink, whose
    // outer end has the index of the first container's host veth. A local
    // pair sits beside them.
    std::string setup = newNamespace +
                        "newNamespace; outer=$holder\n"
                        "ip link add uplink index 2 address 02:00:00:00:01:02 type veth"
                        " peer name wan0 index 5 netns $outer\n";
    for (int c = 1; c <= 3; ++c) {
        const std::string n = std::to_string(c);
        setup +=
            "newNamespace\n"
            "ip link add veth-c" +
            n + " index " + std::to_string(4 + c) + " address 02:00:00:00:01:0" +
            std::to_string(4 + c) + " type veth peer name eth0 index 2 netns $holder\n";
    }
    setup +=
        "ip link add loc0 index 8 address 02:00:00:00:01:08 type veth"
        " peer name loc1 index 9 address 02:00:00:00:01:09\n"
        "ip addr add 192.168.9.1/24 dev loc1\n"
        "ip link set loc0 up\n"
        "ip link set loc1 up\n";
    return {
        "ContainerHost", setup,
        lo() + remoteEnd("uplink", "02:00:00:00:01:02") +
            remoteEnd("veth-c1", "02:00:00:00:01:05") + remoteEnd("veth-c2", "02:00:00:00:01:06") +
            remoteEnd("veth-c3", "02:00:00:00:01:07") +
            plainLinkLine("loc0", "02:00:00:00:01:08", 1500, true) + veth +
            "   Likely peer: loc1\n\n" + plainLinkLine("loc1", "02:00:00:00:01:09", 1500, true) +
            "   192.168.9.1/24\n" + veth + "   Likely peer: loc0\n\n"};
}

TopologyCase linkLongerThanTheBuffer() {
    // 496 alternative names of 127 bytes take 65,472 bytes of attributes,
    // so a0's message alone is longer than the 64 KiB receive buffer.
    return {"LinkMessageLongerThanTheReceiveBuffer",
            "ip link add a0 index 2 address 02:00:00:00:0a:00 type veth"
            " peer name a1 index 3 address 02:00:00:00:0a:01\n"
            "x=$(printf '%124s' '' | tr ' ' x)\n"
            "if ! ip link property add dev a0 altname 000$x; then\n"
            "  echo 'the kernel refuses alternative link names'\n"
            "  exit " +
                std::to_string(unsupported) +
                "\n"
                "fi\n"
                "i=1\n"
                "while [ $i -lt 496 ]; do\n"
                "  printf 'link property add dev a0 altname %03d%s\\n' $i \"$x\"\n"
                "  i=$((i + 1))\n"
                "done | ip -batch -\n"
                "ip addr add 10.20.0.1/24 dev a0\n"
                "ip addr add 172.16.99.1/12 dev a0\n"
                "ip link set a0 up\n",
            lo() + plainLinkLine("a0", "02:00:00:00:0a:00", 1500, true) +
                "   10.20.0.1/24\n   172.16.99.1/12\n" + veth + "   Likely peer: a1\n\n" +
                plainLinkLine("a1", "02:00:00:00:0a:01", 1500, false) + veth +
                "   Likely peer: a0\n\n"};
}

// The last line of a failed setup's log.
std::string lastLine(std::string log) {
    while (!log.empty() && log.back() == '\n')
        log.pop_back();
    return log.substr(log.rfind('\n') + 1);
}

class TopologyInNamespace : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(TopologyInNamespace, PrintsTheWholeReport) {
    const TopologyCase& c = GetParam();
    const RunResult result = runInNamespace({.setup = c.setup});
    if (result.setupFailure.starts_with("exited with status " + std::to_string(unsupported) +
                                        ":")) {
        GTEST_SKIP() << lastLine(result.setupFailure);
    }
    LINKREPORT_REQUIRE_BINARY_RAN(result);
    EXPECT_EQ(describeWaitStatus(result.waitStatus), "exited with status 0");
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Namespaces, TopologyInNamespace,
                         ::testing::Values(crossedIndexes(), containerHost(),
                                           linkLongerThanTheBuffer()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace linkreport::testing

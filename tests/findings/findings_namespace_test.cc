// SPDX-License-Identifier: MIT
// Each finding made real in the tests' own namespaces, read as
// linkreport-all reads the host. Root cannot inspect every process on the
// machines these tests run on, so the holder-dependent kinds are looked for
// in the real reading with every process taken as seen; the real binary
// then shows them withheld.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "findings/findings.h"
#include "host_harness.h"
#include "hostreport/check_report.h"
#include "hostreport/finding_texts.h"
#include "hostreport/host_model.h"
#include "hostreport/host_owners.h"
#include "hostreport/host_texts.h"
#include "rtnetlink/socket_calls.h"
#include "shared_world.h"

namespace linkreport::testing {
namespace {

using findings::Finding;
using findings::FindingKind;

const std::string deadId = "d0d0d0d0d0d0" + std::string(52, 'e');

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The namespaces of the suite, built once: `faulty` ones holding one fault
// of each kind, and `clean` ones that hold none.
class Topology {
public:
    Topology() {
        tag = "lrf" + std::to_string(::getpid());
        const ShellResult built = runShell("T=" + tag + "\nDEAD=" + deadId + "\n" + setupScript);
        // The sleepers started before a failure are stopped too.
        std::istringstream pids(readFile("/tmp/" + tag + ".pids"));
        for (int pid = 0; pids >> pid;)
            sleepers.push_back(pid);
        if (built.waitStatus != 0) {
            failure = "the setup failed:\n" + built.output;
            return;
        }
        for (const char* name : {"a", "b", "br", "c1", "c2", "user", "k1", "k2", "kbr"})
            inodes[name] = namespaceInode("/run/netns/" + tag + "-" + name);
        inodes["cni"] = namespaceInode("/run/netns/cni-" + tag);
        inodes["podman"] = namespaceInode("/run/netns/netns-" + tag);
    }
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;
    ~Topology() {
        std::string pids;
        for (const int pid : sleepers)
            pids += " " + std::to_string(pid);
        runShell("kill" + pids + " 2>/dev/null || true\nT=" + tag + "\n" + teardownScript);
        for (const int pid : sleepers)
            ::waitpid(pid, nullptr, 0);
    }

    std::uint64_t inode(const std::string& name) const { return inodes.at(name); }

    std::string failure;
    std::string tag;
    std::vector<int> sleepers;
    std::map<std::string, std::uint64_t> inodes;

private:
    static constexpr const char* setupScript = R"sh(
quiet() { "$@" </dev/null >/dev/null 2>&1 & }
for n in a b br c1 c2 user k1 k2 kbr; do ip netns add $T-$n; done
ip netns add cni-$T
ip netns add netns-$T
: > /tmp/$T.pids
for n in a b br c1 c2 k1 k2 kbr; do
  quiet ip netns exec $T-$n sleep 600
  echo $! >> /tmp/$T.pids
done
for pid in $(cat /tmp/$T.pids); do
  until [ "$(cat /proc/$pid/comm)" = sleep ]; do sleep 0.01; done
done

# A veth into a namespace that nothing holds.
ip -n $T-a link add name da type veth peer name eth0 netns cni-$T
# 1500 against 1400 across a pair.
ip -n $T-a link add name ma type veth peer name mb netns $T-b
ip -n $T-b link set mb mtu 1400
# A VXLAN above what its underlay leaves it.
ip -n $T-b link add name vxu type veth peer name vxv
ip -n $T-b addr add 10.97.0.1/24 dev vxu
ip -n $T-b link add name vx0 type vxlan id 42 dev vxu local 10.97.0.1 dstport 4789
ip -n $T-b link set vxu mtu 1400
ip -n $T-b link set vxv mtu 1400
# An IPv6 VXLAN within the IPv4 bound but above what its underlay leaves it.
ip -n $T-b link add name vx6u type veth peer name vx6v
ip -n $T-b link add name vx6 type vxlan id 43 dev vx6u local fd00:97::1 dstport 4789
ip -n $T-b link set vx6u mtu 1480
ip -n $T-b link set vx6v mtu 1480
# A working end facing a dead one.
ip -n $T-a link add name pa type veth peer name pb netns $T-b
ip -n $T-a link set pa up

# One bridge: two namespaces with one address, two ports with one MAC,
# and a port below the bridge.
B="ip -n $T-br"
$B link add name br0 type bridge
for c in c1 c2; do
  $B link add name p$c type veth peer name eth0 netns $T-$c
  $B link set p$c master br0 up
  ip -n $T-$c link set eth0 up
  ip -n $T-$c addr add 10.99.0.5/24 dev eth0
  ip -n $T-$c addr add 2001:db8:99::5/64 dev eth0 nodad
done
for m in m1 m2; do
  $B link add name $m address 02:00:00:99:00:01 type veth peer name ${m}x
  $B link set $m master br0 up
  $B link set ${m}x up
done
$B link add name low mtu 1400 type veth peer name lowx mtu 1400
$B link set low master br0 up
$B link set lowx up
$B link set br0 mtu 1500 up

# The same without a fault.
K="ip -n $T-kbr"
$K link add name br0 type bridge
for c in k1 k2; do
  $K link add name p$c type veth peer name eth0 netns $T-$c
  $K link set p$c master br0 up
  ip -n $T-$c link set eth0 up
done
ip -n $T-k1 addr add 10.98.0.1/24 dev eth0
ip -n $T-k2 addr add 10.98.0.2/24 dev eth0
# VXLANs at the MTU the kernel gives them over IPv6 and over IPv4.
ip -n $T-k1 link add name vx6 type vxlan id 44 dev eth0 local fd00:98::1 dstport 4789
ip -n $T-k1 link add name vx4 type vxlan id 45 dev eth0 dstport 4789
$K link set br0 up

# Leases and results of a container that is gone, where nothing else sees
# them: this process's mount namespace is its own.
if [ -d /var/lib/cni ]; then mount -t tmpfs -o mode=0755 none /var/lib/cni; else mount -t tmpfs -o mode=0755 none /var/lib; fi
mkdir -p /var/lib/cni/networks/$T /var/lib/cni/results
printf '%s\r\neth0' $DEAD > /var/lib/cni/networks/$T/10.99.0.5
printf '10.99.0.5' > /var/lib/cni/networks/$T/last_reserved_ip.0
printf '{}' > /var/lib/cni/results/$T-$DEAD-eth0
)sh";

    static constexpr const char* teardownScript = R"sh(
for n in a b br c1 c2 user k1 k2 kbr; do ip netns del $T-$n 2>/dev/null || true; done
ip netns del cni-$T 2>/dev/null || true
ip netns del netns-$T 2>/dev/null || true
rm -f /tmp/$T.pids
)sh";
};

class FindingsNamespaceTest : public SharedWorldTest<Topology> {
protected:
    static void SetUpTestSuite() {
        SharedWorldTest::SetUpTestSuite();
        if (world != nullptr && world->failure.empty()) seen = readAsIfEveryProcessWereSeen();
    }
    static void TearDownTestSuite() {
        delete seen;
        seen = nullptr;
        SharedWorldTest::TearDownTestSuite();
    }

    // The host read as the program reads it; the one fact set aside is that
    // some processes (pid 1, here) could not be inspected.
    static hostreport::HostModel* readAsIfEveryProcessWereSeen() {
        hostreport::OwnedDiscovery found;
        hostreport::HostReading reading = hostreport::discoverAndReadHost(
            found, hostreport::systemNamespaceAccess(), rtnetlink::systemSocketCalls(), {}, {},
            hostreport::SandboxFiles::read);
        found.discovery.allProcessesSeen = true;
        found.discovery.childPidNamespace = false;
        found.discovery.uninspected = {};
        return new hostreport::HostModel(
            hostreport::modelOf(std::move(found.discovery), std::move(reading)));
    }

    // The findings about any of `names`' namespaces.
    static std::vector<Finding> about(std::initializer_list<const char*> names) {
        std::vector<Finding> found;
        for (const Finding& finding : seen->findings.found) {
            const bool ours = std::any_of(names.begin(), names.end(), [&](const char* name) {
                const auto& spaces = finding.namespaces;
                return std::find(spaces.begin(), spaces.end(), world->inode(name)) != spaces.end();
            });
            if (ours) found.push_back(finding);
        }
        return found;
    }

    static std::string line(const Finding& finding) {
        return std::string(findings::kindName(finding.kind)) + ": " +
               hostreport::findingMessage(*seen, finding);
    }

    static inline hostreport::HostModel* seen = nullptr;
};

TEST_F(FindingsNamespaceTest, RuntimeNamespacesNothingHoldsAreLeakedAndTheUsersAreNot) {
    const std::string i = std::to_string(world->inode("cni"));
    const std::string p = std::to_string(world->inode("podman"));
    std::vector<std::string> lines;
    for (const Finding& finding : about({"cni", "podman", "user"})) {
        if (finding.kind == FindingKind::leakedNamespace) lines.push_back(line(finding));
    }
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {
        "leaked-namespace: network namespace " + i + ", /run/netns/cni-" + world->tag +
            ", no process holds it",
        "leaked-namespace: network namespace " + p + ", /run/netns/netns-" + world->tag +
            ", no process holds it"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(FindingsNamespaceTest, EachFaultOnceWhereTheKernelPutIt) {
    struct Expected {
        FindingKind kind;
        std::vector<const char*> spaces;
        std::vector<std::string> words;
    };
    const std::string cni = "/run/netns/cni-" + world->tag;
    const Expected expected[] = {
        {FindingKind::danglingVeth,
         {"a", "cni"},
         {"da in network namespace ", "has its peer eth0"}},
        {FindingKind::mtuMismatch, {"a", "b"}, {"ma (1500) in ", "mb (1400) in "}},
        {FindingKind::mtuMismatch, {"b"}, {"vx0 (1450) in ", " is a VXLAN over vxu (1400)"}},
        {FindingKind::mtuMismatch,
         {"b"},
         {"vx6 (1430) in ", " is a VXLAN over vx6u (1480), which leaves it at most 1410"}},
        {FindingKind::peerDown, {"a", "b"}, {"pa in ", " is UP and its peer pb in ", " is DOWN"}},
        {FindingKind::mtuMismatch, {"br"}, {"low (1400) in ", " is a port of br0 (1500)"}},
        {FindingKind::duplicateAddress, {"c1", "c2"}, {"10.99.0.5 on eth0 in ", " and eth0 in "}},
        {FindingKind::duplicateAddress,
         {"c1", "c2"},
         {"2001:db8:99::5 on eth0 in ", " and eth0 in "}},
        {FindingKind::duplicateMac, {"br"}, {"02:00:00:99:00:01 on m1 in ", " and m2 in "}},
    };
    std::vector<Finding> all = about({"a", "b", "br", "c1", "c2", "cni", "user"});
    for (const Expected& e : expected) {
        // Which of two namespaces comes first depends on their inodes.
        std::set<std::uint64_t> inodes;
        for (const char* name : e.spaces)
            inodes.insert(world->inode(name));
        const auto match = std::find_if(all.begin(), all.end(), [&](const Finding& f) {
            const std::set<std::uint64_t> about(f.namespaces.begin(), f.namespaces.end());
            if (f.kind != e.kind || about != inodes || about.size() != f.namespaces.size())
                return false;
            return std::all_of(e.words.begin(), e.words.end(), [&](const std::string& w) {
                return hostreport::findingMessage(*seen, f).find(w) != std::string::npos;
            });
        });
        ASSERT_NE(match, all.end()) << findings::kindName(e.kind) << " " << e.words.front();
        all.erase(match);
    }
    std::string rest;
    for (const Finding& finding : all) {
        if (finding.kind != FindingKind::leakedNamespace) rest += line(finding) + "\n";
    }
    EXPECT_EQ(rest, "");
}

TEST_F(FindingsNamespaceTest, LeasesAndResultsOfAGoneContainerAreStale) {
    const std::string lease = "/var/lib/cni/networks/" + world->tag + "/10.99.0.5";
    const std::string result = "/var/lib/cni/results/" + world->tag + "-" + deadId + "-eth0";
    std::vector<std::string> lines;
    for (const Finding& finding : seen->findings.found) {
        if (finding.path == lease || finding.path == result) lines.push_back(line(finding));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"stale-cni-result: " + result +
                                                   " names container d0d0d0d0d0d0, which "
                                                   "is not running",
                                               "stale-ipam-lease: " + lease +
                                                   " names container d0d0d0d0d0d0, which "
                                                   "is not running"}));
}

TEST_F(FindingsNamespaceTest, ACleanTopologyIsNamedInNoFinding) {
    std::string lines;
    for (const Finding& finding : about({"k1", "k2", "kbr"}))
        lines += line(finding) + "\n";
    EXPECT_EQ(lines, "");
}

TEST_F(FindingsNamespaceTest, TheProgramWithholdsTheHolderKindsWhereAProcessWentUnseen) {
    const BinaryRun run = runBinary({}, {"--check"});
    ASSERT_TRUE(WIFEXITED(run.waitStatus)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.waitStatus), 1) << run.output;
    EXPECT_EQ(run.errors, "");
    EXPECT_NE(run.output.find("\n" + std::string(findings::withheldLine) + "\n"), std::string::npos)
        << run.output;
    for (const char* kind : {"leaked-namespace:", "dangling-veth:", "stale-"}) {
        EXPECT_EQ(run.output.find(std::string("\n") + kind), std::string::npos) << run.output;
        EXPECT_FALSE(run.output.starts_with(kind)) << run.output;
    }
    const std::string a = "ma (1500) in network namespace " + std::to_string(world->inode("a"));
    const std::string b = "mb (1400) in network namespace " + std::to_string(world->inode("b"));
    std::istringstream lines(run.output);
    bool pair = false;
    for (std::string line; std::getline(lines, line);) {
        pair = pair || (line.starts_with("mtu-mismatch: ") && line.find(a) != std::string::npos &&
                        line.find(b) != std::string::npos);
    }
    EXPECT_TRUE(pair) << run.output;
}

// No finding but the report partial: the answer is unknown. The child PID
// namespace run gets a mount namespace and a /run/netns of its own, with a
// runtime's namespace that nothing holds, and a network namespace with
// only its loopback; the unprivileged one runs in the suite's empty
// namespace and can enter no other.
TEST_F(FindingsNamespaceTest, AnUnseenHolderIsNoLeakAndLeavesTheAnswerUnknown) {
    const std::string empty = world->tag + "-user";
    struct Case {
        const char* name;
        std::vector<std::string> launcher;
        std::string notShown;
    };
    const Case cases[] = {
        {"child PID namespace",
         {"unshare", "-m", "-p", "-f", "--mount-proc", "-n", "sh", "-c",
          "mount -t tmpfs none /run/netns && ip netns add cni-" + world->tag +
              R"(-pid && exec "$0" "$@")"},
         std::string(hostreport::childPidNamespaceLine)},
        {"unprivileged",
         {"ip", "netns", "exec", empty, "setpriv", "--reuid=65534", "--regid=65534",
          "--clear-groups"},
         "Not shown: the network namespaces of "},
    };
    for (const Case& c : cases) {
        const BinaryRun run = runBinary(c.launcher, {"--check"});
        ASSERT_TRUE(WIFEXITED(run.waitStatus)) << c.name << "\n" << run.output;
        EXPECT_EQ(WEXITSTATUS(run.waitStatus), 3) << c.name << "\n" << run.output << run.errors;
        EXPECT_TRUE(
            run.output.starts_with("0 findings\n" + std::string(findings::withheldLine) + "\n"))
            << c.name << "\n"
            << run.output;
        EXPECT_NE(run.output.find(c.notShown), std::string::npos) << c.name << "\n" << run.output;
    }
}

}  // namespace
}  // namespace linkreport::testing

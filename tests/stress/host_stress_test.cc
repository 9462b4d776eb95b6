// SPDX-License-Identifier: MIT
// linkreport-all where namespaces are many, or come and go during the run.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "host_harness.h"

namespace linkreport::testing {
namespace {

class HostStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hostTestsUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        char dir[] = "/tmp/lrs-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        directory = dir;
        host = "lrs" + std::to_string(::getpid()) + "-host";
        ASSERT_EQ(runShell("ip netns add " + host).waitStatus, 0);
    }

    void TearDown() override {
        if (directory.empty()) return;
        // Stops the loops the scripts left (their children live a moment
        // at most), then undoes the mounts and deletes the host namespace
        // and every one named after it ($H-...), however far a script got.
        runShell("for f in $(cat '" + directory +
                 "'/pids 2>/dev/null); do kill $f 2>/dev/null || true; done\n"
                 "sleep 0.2\n"
                 "grep -F ' " +
                 directory +
                 "/' /proc/self/mountinfo | cut -d' ' -f5 |"
                 " while read -r m; do umount \"$m\" 2>/dev/null || true; done\n"
                 "for n in $(ip netns list | cut -d' ' -f1 | grep -E '^" +
                 host +
                 "(-|$)'); do ip netns del \"$n\" 2>/dev/null || true; done\n"
                 "rm -rf '" +
                 directory + "'\n");
    }

    // The test's directory, its host namespace and its pid, which the
    // processes it starts watch so that none outlives it.
    std::string shellVariables() const {
        return "D='" + directory + "' H=" + host + " T=" + std::to_string(::getpid()) + "\n";
    }

    std::string directory;
    std::string host;
};

// A run that ended well: by exit, nothing on standard error, every section
// made of whole blocks, and status 0 unless the report says what it could
// not show (the rest of the machine decides that).
void expectWellFormed(const BinaryRun& run) {
    EXPECT_EQ(runProblem(run), "");
    EXPECT_EQ(splitSections(run.output).errors, "");
}

TEST_F(HostStressTest, ThousandNamespacesUnderADescriptorLimitOf64) {
    // Half are held by processes, which end with the test, half by bind
    // mounts in the test's own directory.
    const ShellResult built = runShell(shellVariables() + R"sh(
for i in $(seq 500); do
  unshare -n tail --pid=$T -f /dev/null </dev/null >/dev/null 2>&1 &
  echo $! >> "$D/pids"
  touch "$D/ns$i"
  unshare --net="$D/ns$i" true
done
# Wait until every sleeper has left this namespace.
own=$(readlink /proc/self/ns/net)
for pid in $(cat "$D/pids"); do
  for t in $(seq 500); do
    [ "$(readlink /proc/$pid/ns/net)" != "$own" ] && [ "$(cat /proc/$pid/comm)" = tail ] && break
    sleep 0.01
  done
done
for pid in $(cat "$D/pids"); do stat -L -c %i /proc/$pid/ns/net; done > "$D/inodes"
for i in $(seq 500); do stat -L -c %i "$D/ns$i"; done >> "$D/inodes"
)sh");
    ASSERT_EQ(built.waitStatus, 0) << built.output;
    const ShellResult inodes = runShell("cat '" + directory + "/inodes'");
    std::set<std::uint64_t> expected;
    std::istringstream list(inodes.output);
    for (std::uint64_t inode = 0; list >> inode;)
        expected.insert(inode);
    ASSERT_EQ(expected.size(), 1000U);

    // Soft and hard alike, so the program cannot raise it: it holds no more
    // descriptors at once for a thousand namespaces than for one.
    const BinaryRun run =
        runBinary({"sh", "-c", "ulimit -n 64; exec ip netns exec " + host + " \"$0\""});
    expectWellFormed(run);
    const Sections sections = splitSections(run.output);
    for (const std::uint64_t inode : expected) {
        const auto found = sections.byInode.find(inode);
        ASSERT_NE(found, sections.byInode.end()) << "no section for " << inode;
        // Each has its loopback link and nothing else.
        EXPECT_TRUE(found->second.ends_with(":\nlo   65536 DOWN\n\n") ||
                    found->second.ends_with(")\nlo   65536 DOWN\n\n") ||
                    found->second.ends_with("; some processes not seen\nlo   65536 DOWN\n\n") ||
                    found->second.ends_with("no processes\nlo   65536 DOWN\n\n") ||
                    found->second.ends_with("no processes seen\nlo   65536 DOWN\n\n"))
            << found->second;
    }
}

// A hub namespace read after its 150 spokes asks about all of them while
// discovery may still be walking /proc: both must fit in the limit.
TEST_F(HostStressTest, PairsBetweenOtherNamespacesUnderADescriptorLimitOf64) {
    const ShellResult built = runShell(shellVariables() + R"sh(
set -e
for i in $(seq 150); do ip netns add $H-s$i; done
ip netns add $H-hub
for i in $(seq 150); do
  echo "link add s$i type veth peer name eth0 netns $H-s$i"
done | ip -n $H-hub -batch -
stat -L -c %i /run/netns/$H-hub > "$D/hub"
)sh");
    ASSERT_EQ(built.waitStatus, 0) << built.output;
    const std::uint64_t hub = std::stoull(runShell("cat '" + directory + "/hub'").output);
    const BinaryRun run =
        runBinary({"sh", "-c", "ulimit -n 64; exec ip netns exec " + host + " \"$0\""});
    expectWellFormed(run);
    const Sections sections = splitSections(run.output);
    const auto found = sections.byInode.find(hub);
    ASSERT_NE(found, sections.byInode.end()) << run.output;
    std::size_t named = 0;
    for (std::size_t at = 0;
         (at = found->second.find("   Peer: eth0 in network namespace ", at)) != std::string::npos;
         ++at) {
        ++named;
    }
    EXPECT_EQ(named, 150U) << found->second;
}

TEST_F(HostStressTest, NamespacesComingAndGoingLeaveWholeSectionsInTheRightPlace) {
    // Each churning namespace renames its loopback link after its own
    // inode, so a block shown under the wrong header would give itself
    // away. Every loop waits for each step, so the churn stays one
    // namespace at a time per loop: making and tearing down namespaces
    // holds the kernel's rtnl lock, which every other test on the machine
    // needs as well.
    const std::string churn = shellVariables() + R"sh(
set +e
rename='ip link set lo name "n$(stat -L -c %i /proc/self/ns/net)"'
(
  # Processes whose namespace lives only as long as they do.
  while kill -0 $T; do unshare -n sh -c "$rename; sleep 0.1"; done
) </dev/null >/dev/null 2>&1 &
echo $! >> "$D/pids"
(
  # Mounts that go soon after they come.
  i=0
  while kill -0 $T; do
    i=$((i + 1))
    touch "$D/m$i"
    unshare --net="$D/m$i" sh -c "$rename"
    sleep 0.05
    umount "$D/m$i"
    rm -f "$D/m$i"
  done
) </dev/null >/dev/null 2>&1 &
echo $! >> "$D/pids"
(
  # Links that change under the host's dumps.
  while kill -0 $T; do
    ip -n $H link add churn0 type veth peer name churn1
    ip -n $H addr add 10.99.0.1/24 dev churn0
    ip -n $H link del churn0
    sleep 0.01
  done
) </dev/null >/dev/null 2>&1 &
echo $! >> "$D/pids"
)sh";
    ASSERT_EQ(runShell(churn).waitStatus, 0);
    const std::regex ownName("^n([0-9]+)  ");
    int churned = 0;
    for (int round = 0; round < 100; ++round) {
        const BinaryRun run = runBinary({"ip", "netns", "exec", host});
        expectWellFormed(run);
        for (const auto& [inode, text] : splitSections(run.output).byInode) {
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                std::smatch match;
                if (!std::regex_search(line, match, ownName)) continue;
                ++churned;
                EXPECT_EQ(std::stoull(match[1].str()), inode) << text;
            }
        }
    }
    // The churn was seen at all.
    EXPECT_GT(churned, 0);
}

// Namespaces made and deleted (by `ip netns`, and by processes that live a
// moment) while linkreport-all runs in every mode: one that went away is
// left out quietly, with no error line and no "Not shown:" count. The run
// is alone in a PID, mount and network namespace of its own, so that its
// /proc shows every process; what that child PID namespace itself hides
// is said, and is all that may be.
TEST_F(HostStressTest, NamespacesThatGoAwayDuringTheRunAreLeftOutQuietly) {
    const std::string script = shellVariables() + "B='" LINKREPORT_ALL_BINARY "'\n" + R"sh(
exec unshare -m -p -f -n --mount-proc --propagation private /bin/sh -c '
set +e
mount -t tmpfs lrs /run/netns
ip link set lo up
( i=0; while :; do i=$((i + 1)); ip netns add c$i; ip netns del c$i; touch "$0/netns"; done ) &
( while :; do unshare -n sleep 0.01; touch "$0/processes"; done ) &
( while :; do unshare -m -n true; touch "$0/mounts"; done ) &
while [ ! -e "$0/netns" ] || [ ! -e "$0/processes" ] || [ ! -e "$0/mounts" ]; do sleep 0.01; done
for mode in "" --check --json; do
  for round in $(seq 20); do
    out=$("$1" $mode 2>&1)
    echo "=== ${mode:-text} $?"
    printf "%s\n" "$out"
  done
done
' "$D" "$B"
)sh";
    const ShellResult result = runShell(script);
    ASSERT_EQ(result.waitStatus, 0) << result.output;
    const std::string childPidLine =
        "Not shown: the processes of other PID namespaces (this program runs in a child PID "
        "namespace)";
    const std::string withheldLine =
        "Not shown: leaked-namespace, dangling-veth and stale-* findings, since some processes "
        "could not be inspected";
    const std::string childPidError = R"("error":"this program runs in a child PID namespace")";
    std::istringstream lines(result.output);
    std::string mode;
    int runs = 0;
    int others = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("=== ")) {
            mode = line.substr(4);
            ++runs;
            continue;
        }
        if (line.starts_with("Network namespace ") && line.find(", current:") == std::string::npos)
            ++others;
        if (line.starts_with(R"({"schema")")) {
            for (std::size_t at = line.find(R"("error":")"); at != std::string::npos;
                 at = line.find(R"("error":")", at + 1)) {
                EXPECT_EQ(line.compare(at, childPidError.size(), childPidError), 0)
                    << mode << ": " << line.substr(at, 80);
            }
            continue;
        }
        const bool failure =
            line.find("Error") != std::string::npos ||
            (line.starts_with("Not shown:") && line != childPidLine && line != withheldLine);
        EXPECT_FALSE(failure) << mode << ": " << line;
    }
    EXPECT_EQ(runs, 60);
    // The churn was seen at all.
    EXPECT_GT(others, 0);
}

}  // namespace
}  // namespace linkreport::testing

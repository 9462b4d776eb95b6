// SPDX-License-Identifier: MIT
// linkreport-all over real namespaces: a host with a bridge and three veths
// into a named container, a namespace held only by a process and one held
// only by a bind mount, and a namespace nested behind the container. Every
// container numbers its eth0 2, and so does the host its first veth, so
// only the kernel's own namespace numbers can pair the ends.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host_harness.h"
#include "shared_world.h"

namespace linkreport::testing {
namespace {

// Builds a set of network namespaces joined by veth pairs, then compares what the report binary
// prints with text composed from the names, addresses, pids and inodes behind it. `Host` runs the
// setup script in its constructor, reads back the pids the script left in files and looks up the
// inodes. The fixture keeps one `Host` for the whole suite and checks before a test that the setup
// worked. The tests only read it, so they can run in either order: one runs the binary as root and
// expects full sections, the other runs it unprivileged and expects refusals.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string inodeText(std::uint64_t inode) {
    return std::to_string(inode);
}

// The namespaces of one test process, built once for the whole suite.
class Host {
public:
    // A failed step leaves its reason in `failure` and returns early, with the later fields at
    // their defaults; the fixture's SetUp turns that into a failed assertion.
    Host() {
        const std::string tag = "lrh" + std::to_string(::getpid());
        host = tag + "-host";
        container = tag + "-c1";
        nested = tag + "-nest";
        unprivileged = tag + "-nobody";
        char dir[] = "/tmp/lrh-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            failure = "mkdtemp failed";
            return;
        }
        directory = dir;
        // The space is there to be printed in the report, and it is why the script and the cleanup
        // put this path in quotes.
        mountFile = directory + "/netns file";
        const ShellResult built = runShell(script());
        if (built.waitStatus != 0) {
            failure = "the setup failed:\n" + built.output;
            return;
        }
        // std::stoi throws on empty text, so this may run only after the script has succeeded and
        // written the file.
        processPid = std::stoi(readFile(directory + "/process.pid"));
        std::istringstream pids(readFile(directory + "/container.pids"));
        for (int pid = 0; pids >> pid;)
            containerPids.push_back(pid);
        // The report is expected to list pids in ascending order, while the script records them in
        // the order of starting, which differs once pid numbers wrap around.
        std::sort(containerPids.begin(), containerPids.end());
        hostInode = namespaceInode("/run/netns/" + host);
        containerInode = namespaceInode("/run/netns/" + container);
        nestedInode = namespaceInode("/run/netns/" + nested);
        unprivilegedInode = namespaceInode("/run/netns/" + unprivileged);
        // This namespace has no name under /run/netns, so it is found through its process, which
        // must still be running at this point.
        processInode = namespaceInode("/proc/" + std::to_string(processPid) + "/ns/net");
        mountInode = namespaceInode(mountFile);
    }

    // A copy would run the cleanup a second time, on namespaces and files the other object still
    // needs.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    ~Host() {
        std::string pids = std::to_string(processPid);
        for (const int pid : containerPids)
            pids += " " + std::to_string(pid);
        // The shell runs with -e, so steps that may fail end in `|| true` to let the later ones
        // run. The unmount comes before the rm, because a file that is a mount point cannot be
        // removed.
        runShell("kill " + pids +
                 " 2>/dev/null || true\n"
                 "umount '" +
                 mountFile +
                 "' 2>/dev/null || true\n"
                 "for n in " +
                 host + " " + container + " " + nested + " " + unprivileged +
                 "; do\n"
                 "  ip netns del $n 2>/dev/null || true\n"
                 "done\n"
                 "rm -rf '" +
                 directory + "'\n");
        for (const int pid : containerPids)
            ::waitpid(pid, nullptr, WNOHANG);
    }

    std::string failure;
    std::string host, container, nested, unprivileged, directory, mountFile;
    int processPid = 0;
    std::vector<int> containerPids;
    // 0 is also what `namespaceInode` returns for a file it cannot read, so it never stands for a
    // namespace that was found.
    std::uint64_t hostInode = 0, containerInode = 0, nestedInode = 0, unprivilegedInode = 0,
                  processInode = 0, mountInode = 0;

private:
    // The names go in front as shell variables, so that the script itself can stay constant text.
    std::string script() const {
        // Processes started here outlive the script; their output goes
        // nowhere, so that the script's own ends when it does.
        return "H=" + host + " C=" + container + " N=" + nested + " U=" + unprivileged + " D='" +
               directory + "' M='" + mountFile + "'\n" + setupScript;
    }

    // The veth ends get fixed indices and addresses, so that the tests can spell out whole
    // sections. `quiet` returns before its process has changed namespace or run sleep, hence the
    // polling: 500 tries 0.01 seconds apart, about five seconds. The wait for the comm matters as
    // well, since the report prints it and would otherwise show the launching program. Both
    // unshare and ip end by exec, so `$!` remains the pid of the sleep.
    static constexpr const char* setupScript = R"sh(
quiet() { "$@" </dev/null >/dev/null 2>&1 & }
netof() { readlink "/proc/$1/ns/net"; }
waitfor() {  # PID NAMESPACE-INODE COMM
  for i in $(seq 500); do
    if [ "$(netof $1)" = "net:[$2]" ] && [ "$(cat /proc/$1/comm)" = "$3" ]; then return 0; fi
    sleep 0.01
  done
  echo "process $1 never reached its namespace" >&2; exit 1
}
ip netns add $H
ip netns add $C
ip netns add $N
ip netns add $U

# Held only by a process.
quiet unshare -n sleep 600
P=$!
echo $P > "$D/process.pid"
until [ "$(netof $P)" != "$(netof $$)" ]; do sleep 0.01; done
waitfor $P "$(stat -L -c %i /proc/$P/ns/net)" sleep

# Held only by a bind mount, made by unshare in a process that has gone.
touch "$M"
unshare --net="$M" true

ip -n $H link add br0 index 3 address 02:00:00:00:03:00 type bridge
ip -n $H link add h-c1 index 2 address 02:00:00:00:02:00 type veth \
  peer name eth0 index 2 address 02:00:00:01:02:00 netns $C
ip -n $H link add h-proc index 4 address 02:00:00:00:04:00 type veth \
  peer name eth0 index 2 address 02:00:00:02:02:00 netns $P
nsenter --net="$M" ip link add eth0 index 2 address 02:00:00:03:02:00 type veth \
  peer name h-mnt index 5 address 02:00:00:00:05:00 netns $H
for v in h-c1 h-proc h-mnt; do ip -n $H link set $v master br0; done
ip -n $H link set br0 up
ip -n $H addr add 10.77.0.1/24 dev br0

ip -n $C link set eth0 up
ip -n $C addr add 10.77.0.2/24 dev eth0
ip -n $C link add inner index 3 address 02:00:00:01:03:00 type veth \
  peer name eth0 index 2 address 02:00:00:04:02:00 netns $N
ip -n $N addr add 10.78.0.2/24 dev eth0

nsenter -t $P -n ip addr add 10.77.0.3/24 dev eth0
nsenter -t $P -n ip link add pa index 3 address 02:00:00:02:03:00 type veth \
  peer name pb index 4 address 02:00:00:02:04:00
nsenter --net="$M" ip addr add 10.77.0.4/24 dev eth0

# Five processes in the container.
: > "$D/container.pids"
for i in 1 2 3 4 5; do
  quiet ip netns exec $C sleep 600
  echo $! >> "$D/container.pids"
done
for pid in $(cat "$D/container.pids"); do waitfor $pid "$(stat -L -c %i /run/netns/$C)" sleep; done
)sh";
};

class HostNamespacesTest : public SharedWorldTest<Host> {
protected:
};

std::string veth(const std::string& peer) {
    return "   Veth interface\n   " + peer + "\n";
}

// A header line: the inode, then what follows it.
std::string header(std::uint64_t inode, const std::string& rest) {
    return "Network namespace " + inodeText(inode) + rest + "\n";
}

// The far namespace is labelled "current" where it is the current one, else
// with its first mount path, where it has one.
std::string peerIn(const std::string& name, std::uint64_t inode, const std::string& label = "") {
    // Without a label the brackets go too, as for the namespace held only by a process, which has
    // no mount path.
    return "Peer: " + name + " in network namespace " + inodeText(inode) +
           (label.empty() ? "" : " (" + label + ")");
}

const std::string bridgePort = "   Master: br0\n";

// The operational state the kernel gives link `name` of named namespace
// `space`: a veth whose peer is down is DOWN or LOWERLAYERDOWN, as the
// kernel decides.
std::string operState(const std::string& space, const std::string& name) {
    const ShellResult shown = runShell("ip -n " + space + " -o link show " + name);
    std::smatch state;
    return std::regex_search(shown.output, state, std::regex(" state ([A-Z]+) "))
               ? state[1].str()
               : "(no state in " + shown.output + ")";
}

TEST_F(HostNamespacesTest, EverySectionByteForByteWithBothEndsOfEveryPair) {
    const Host& w = *world;
    const BinaryRun run = runBinary({"ip", "netns", "exec", w.host});
    // Whole unless something else on the machine could not be shown, which
    // the report must then say.
    EXPECT_EQ(runProblem(run), "");
    EXPECT_EQ(run.errors, "");
    const Sections sections = splitSections(run.output);
    EXPECT_EQ(sections.preamble, "");
    const auto& got = sections.byInode;
    const auto section = [&](std::uint64_t inode) {
        const auto found = got.find(inode);
        return found == got.end() ? "(no section for " + inodeText(inode) + ")" : found->second;
    };
    const std::string& p = std::to_string(w.processPid);
    const auto& c = w.containerPids;

    const std::string lo = "lo   65536 DOWN\n\n";
    // Where some process of the machine was not seen, a namespace without a
    // process counted may still have one, and one with some may have more.
    const bool allSeen =
        sections.notShown.find("Not shown: the network namespaces of ") == std::string::npos &&
        sections.notShown.find(" held by the threads or descriptors of ") == std::string::npos &&
        sections.notShown.find(" PID namespaces ") == std::string::npos && sections.errors.empty();
    const std::string none = allSeen ? ": no processes" : ": no processes seen";
    const std::string more = allSeen ? "" : "; some processes not seen";
    EXPECT_EQ(section(w.hostInode),
              header(w.hostInode, ", current, /run/netns/" + w.host + ": pid " +
                                      std::to_string(run.pid) + " (linkreport-all)" + more) +
                  lo + "h-c1  02:00:00:00:02:00 1500 DOWN\n" + bridgePort +
                  veth(peerIn("eth0", w.containerInode, "/run/netns/" + w.container)) + "\n" +
                  "br0  02:00:00:00:03:00 1500 UP\n   10.77.0.1/24\n" +
                  // None of its ports is up.
                  "   State: DOWN, no carrier\n\n" + "h-proc  02:00:00:00:04:00 1500 DOWN\n" +
                  bridgePort + veth(peerIn("eth0", w.processInode)) + "\n" +
                  "h-mnt  02:00:00:00:05:00 1500 DOWN\n" + bridgePort +
                  veth(peerIn("eth0", w.mountInode, w.mountFile)) + "\n");
    EXPECT_EQ(section(w.containerInode),
              header(w.containerInode, ", /run/netns/" + w.container + ": pid " +
                                           std::to_string(c.at(0)) + " (sleep), pid " +
                                           std::to_string(c.at(1)) + " (sleep), pid " +
                                           std::to_string(c.at(2)) + " (sleep) and 2 more" + more) +
                  lo + "eth0  02:00:00:01:02:00 1500 UP\n   10.77.0.2/24\n" +
                  "   State: " + operState(w.container, "eth0") +
                  ", no carrier (peer h-c1 in network namespace " + inodeText(w.hostInode) +
                  " (current) is DOWN)\n" + veth(peerIn("h-c1", w.hostInode, "current")) + "\n" +
                  "inner  02:00:00:01:03:00 1500 DOWN\n" +
                  veth(peerIn("eth0", w.nestedInode, "/run/netns/" + w.nested)) + "\n");
    EXPECT_EQ(section(w.nestedInode),
              header(w.nestedInode, ", /run/netns/" + w.nested + none) + lo +
                  "eth0  02:00:00:04:02:00 1500 DOWN\n   10.78.0.2/24\n" +
                  veth(peerIn("inner", w.containerInode, "/run/netns/" + w.container)) + "\n");
    EXPECT_EQ(section(w.processInode),
              header(w.processInode, ": pid " + p + " (sleep)" + more) + lo +
                  "eth0  02:00:00:02:02:00 1500 DOWN\n   10.77.0.3/24\n" +
                  veth(peerIn("h-proc", w.hostInode, "current")) + "\n" +
                  "pa  02:00:00:02:03:00 1500 DOWN\n" + veth("Likely peer: pb") + "\n" +
                  "pb  02:00:00:02:04:00 1500 DOWN\n" + veth("Likely peer: pa") + "\n");
    // The space in the mount point is kept as it is.
    EXPECT_EQ(section(w.mountInode), header(w.mountInode, ", " + w.mountFile + none) + lo +
                                         "eth0  02:00:00:03:02:00 1500 DOWN\n   10.77.0.4/24\n" +
                                         veth(peerIn("h-mnt", w.hostInode, "current")) + "\n");
    EXPECT_EQ(section(w.unprivilegedInode),
              header(w.unprivilegedInode, ", /run/netns/" + w.unprivileged + none) + lo);

    // The current namespace first, then ascending inodes.
    ASSERT_FALSE(sections.order.empty());
    EXPECT_EQ(sections.order.front(), w.hostInode);
    EXPECT_TRUE(std::is_sorted(sections.order.begin() + 1, sections.order.end()));
    for (const auto& [inode, text] : got) {
        EXPECT_EQ(sectionShapeProblem(text), "") << text;
    }
}

TEST_F(HostNamespacesTest, UnprivilegedRunShowsItsOwnNamespaceAndCountsTheRest) {
    const Host& w = *world;
    const BinaryRun run = runBinary({"ip", "netns", "exec", w.unprivileged, "setpriv",
                                     "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    EXPECT_EQ(runProblem(run), "");
    EXPECT_EQ(WEXITSTATUS(run.waitStatus), 1);
    const Sections sections = splitSections(run.output);
    ASSERT_FALSE(sections.order.empty()) << run.output;
    EXPECT_EQ(sections.order.front(), w.unprivilegedInode);
    EXPECT_EQ(sections.byInode.at(w.unprivilegedInode),
              header(w.unprivilegedInode, ", current, /run/netns/" + w.unprivileged + ": pid " +
                                              std::to_string(run.pid) +
                                              " (linkreport-all); some processes not seen") +
                  "lo   65536 DOWN\n\n");
    // Nobody may read the namespaces of root's processes.
    EXPECT_TRUE(std::regex_match(
        sections.notShown,
        std::regex("Not shown: the network namespaces of [1-9][0-9]* processes that could not "
                   "be inspected \\(permission denied; run as root to see them\\)\n")))
        << sections.notShown;
    // Every other view gives the same reason.
    for (const auto& [flag, form] :
         {std::pair<std::string, std::string>{"--check",
                                              "(permission denied; run as root to see them)\n"},
          {"--json", "\"permission denied; run as root to see them\""},
          {"--prometheus", "reason=\"permission denied; run as root to see them\""}}) {
        const BinaryRun view = runBinary({"ip", "netns", "exec", w.unprivileged, "setpriv",
                                          "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                                         {flag});
        EXPECT_NE(view.output.find(form), std::string::npos) << flag;
    }
    // A namespace nobody can only see through its mount is never entered,
    // and whoever lives in it may not have been seen.
    EXPECT_EQ(sections.byInode.at(w.hostInode),
              header(w.hostInode, ", /run/netns/" + w.host + ": no processes seen") +
                  "  Error entering namespace: operation not permitted\n\n");
    for (const auto& [inode, text] : sections.byInode) {
        EXPECT_EQ(sectionShapeProblem(text), "") << text;
    }
}

}  // namespace
}  // namespace linkreport::testing

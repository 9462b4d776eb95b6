// SPDX-License-Identifier: MIT
#include "hostreport/host_report.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "rtnetlink/query_error.h"
#include "support/fake_kernel.h"
#include "support/message_builder.h"
#include "support/printers.h"
#include "support/scripted_report.h"

namespace linkreport::hostreport {
namespace {

using netns::Discovery;
using netns::NetworkNamespace;
using netns::ProcessEntry;
using netns::UniqueFd;
using styling::ColourProfile;
// The scripted kernel and what the report tests share.
using namespace linkreport::testing;

// Flags for the scripted messages of a dump the kernel reports as inconsistent. NLM_F_MULTI marks
// them as parts of one dump, and NLM_F_DUMP_INTR says that the table changed while it was being
// read, which is what makes dumpNamespace() start again.
constexpr std::uint16_t interruptedFlags = NLM_F_MULTI | NLM_F_DUMP_INTR;

// ---- The dumps of one namespace, and the retry rule.

struct RetryCase {
    const char* name;
    // Scripts every socket the namespace's dumps should open: one for the
    // dumps, and another after each dump that failed or was interrupted.
    void (*script)(FakeKernel&);
    // Passes over the dumps, the successful one included. Three is the limit the table holds
    // dumpNamespace() to.
    int attempts;
    // Whether the result still carries the interrupted error for links. Attempts that were
    // repeated leave no trace here: two interrupted ones and a quiet third give false.
    bool linksInterrupted;
    bool addressesInterrupted;
    // Sockets opened. Equal to `attempts` in each row, because a repeat goes to a fresh socket
    // while both dumps of one pass share theirs.
    int exchanges;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
    // instead of the bytes of the struct.
    friend void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }
};

const std::vector<LinkFields> oneLink{{.index = 1, .name = "lo"}};

// The rule these rows pin down: an interrupted dump starts the whole pass again, at most three
// passes in all, while a plain failure such as EPERM or EBUSY ends the work at once and stays
// distinct from the interrupted error.
const RetryCase retryCases[] = {
    {"QuietDumpsOnce",
     [](FakeKernel& k) { scriptAddresses(scriptLinks(k.scriptExchange(), oneLink)); }, 1, false,
     false, 1},
    {"InterruptedLinksTwiceThenQuiet",
     [](FakeKernel& k) {
         // An interrupted link dump ends its pass, so no address dump is scripted on these two
         // sockets. The third pass is quiet, and its addresses follow on the same socket.
         scriptLinks(k, oneLink, interruptedFlags);
         scriptLinks(k, oneLink, interruptedFlags);
         scriptAddresses(scriptLinks(k.scriptExchange(), oneLink));
     },
     3, false, false, 3},
    {"InterruptedAddressesDumpBothAgain",
     [](FakeKernel& k) {
         // The links of this pass were good, yet they are dumped again with the addresses, so that
         // both lists come from the same pass.
         scriptAddresses(scriptLinks(k.scriptExchange(), oneLink), {{.index = 1}},
                         interruptedFlags);
         scriptAddresses(scriptLinks(k.scriptExchange(), oneLink));
     },
     2, false, false, 2},
    {"LinksInterruptedThreeTimesGivesUp",
     [](FakeKernel& k) {
         // Three passes use up the limit. No fourth socket is scripted, so a further attempt would
         // show up as an unscripted exchange.
         for (int i = 0; i < 3; ++i)
             scriptLinks(k, oneLink, interruptedFlags);
     },
     3, true, false, 3},
    {"AddressesInterruptedThreeTimesGivesUp",
     [](FakeKernel& k) {
         // The links are quiet on each pass, the last included, so the address list alone ends
         // with the interrupted error.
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

// Runs one row against the scripted kernel and compares the outcome, the number of sockets and the
// bytes that were sent.
TEST_P(DumpNamespaceTest, DumpsAgainOnlyWhileInterrupted) {
    FakeKernel kernel;
    GetParam().script(kernel);
    // The session lives inside the lambda so that it is destroyed before allClosed() is checked
    // below. Declared in the test body, it would still hold its socket at that point.
    const NamespaceDump dump = [&] {
        rtnetlink::ExchangeSession session(NETLINK_ROUTE, kernel);
        return dumpNamespace(session);
    }();
    EXPECT_EQ(dump.attempts, GetParam().attempts);
    // Compared as a truth value, so a row that expects false also fails when an ordinary failure
    // is reported as an interruption. What the ordinary error is does not matter here.
    EXPECT_EQ(dump.links.error == rtnetlink::interruptedDumpError(), GetParam().linksInterrupted);
    EXPECT_EQ(dump.addresses.error == rtnetlink::interruptedDumpError(),
              GetParam().addressesInterrupted);
    // The two counts work together: too few sockets fail the first check, and any beyond the
    // script fail the second.
    EXPECT_EQ(kernel.exchanges().size(), static_cast<std::size_t>(GetParam().exchanges));
    EXPECT_EQ(kernel.unscriptedExchanges(), 0U);
    EXPECT_TRUE(kernel.allClosed());
    // Every link dump leaves out the counters: IFLA_EXT_MASK is
    // RTEXT_FILTER_VF | RTEXT_FILTER_SKIP_STATS.
    for (const auto& exchange : kernel.exchanges()) {
        for (const auto& sent : exchange.sent) {
            // In a netlink message the 16-bit type follows the 32-bit length, hence offset 4. The
            // bytes are copied out because a byte buffer promises no alignment for wider types.
            std::uint16_t type = 0;
            std::memcpy(&type, sent.data() + 4, sizeof type);
            if (type != RTM_GETLINK) continue;
            std::uint32_t mask = 0;
            // A 16-byte netlink header, a 16-byte ifinfomsg and a 4-byte attribute header put the
            // first attribute's value at 36, and its four bytes end at 40. The check comes before
            // the copy so that a shorter request fails the test instead of being read past its
            // end. The mask must stay the first attribute for these offsets to hold.
            ASSERT_GE(sent.size(), 40U);
            std::memcpy(&mask, sent.data() + 36, sizeof mask);
            EXPECT_EQ(mask, std::uint32_t{RTEXT_FILTER_VF | RTEXT_FILTER_SKIP_STATS});
        }
    }
}

// The row's name becomes part of the test's name, so it must be unique within the table and made
// of letters and digits alone, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Table, DumpNamespaceTest, ::testing::ValuesIn(retryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Header lines.

NetworkNamespace space(std::uint64_t inode, std::vector<std::string> paths,
                       std::vector<ProcessEntry> processes, std::size_t count,
                       bool current = false) {
    NetworkNamespace made;
    made.id = {.device = 4, .inode = inode};
    made.current = current;
    made.mountPaths = std::move(paths);
    made.lowestProcesses = std::move(processes);
    made.processCount = count;
    // A real descriptor, so that each namespace's NETNSA_FD is its own.
    made.handle = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return made;
}

struct HeaderCase {
    const char* name;
    std::uint64_t inode;
    std::vector<std::string> paths;
    std::vector<ProcessEntry> processes;
    std::size_t count;
    bool current;
    std::string line;

    friend void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }
};

const HeaderCase headerCases[] = {
    {"CurrentWithMore",
     4026531840,
     {},
     {{1, "systemd"}, {2, "kthreadd"}, {3, "rcu_gp"}},
     144,
     true,
     "Network namespace 4026531840, current: pid 1 (systemd), pid 2 (kthreadd), "
     "pid 3 (rcu_gp) and 141 more"},
    {"PathsInGivenOrder",
     4026532301,
     {"/run/docker/netns/1f", "/run/netns/cni-6f1e0c2a"},
     {{4242, "pause"}, {4290, "nginx"}},
     2,
     false,
     "Network namespace 4026532301, /run/docker/netns/1f, "
     "/run/netns/cni-6f1e0c2a: pid 4242 (pause), pid 4290 (nginx)"},
    {"NoProcesses",
     4026532410,
     {"/run/netns/blue"},
     {},
     0,
     false,
     "Network namespace 4026532410, /run/netns/blue: no processes"},
    {"CurrentWithPath",
     9,
     {"/run/netns/h"},
     {{1, "init"}},
     1,
     true,
     "Network namespace 9, current, /run/netns/h: pid 1 (init)"},
    {"ExactlyThree",
     7,
     {},
     {{10, "a"}, {11, "b"}, {12, "c"}},
     3,
     false,
     "Network namespace 7: pid 10 (a), pid 11 (b), pid 12 (c)"},
    {"PathAndNameEscaped",
     8,
     {"/tmp/x\ny\x1b[2J"},
     {{5, "ev\x07il\xff"}},
     1,
     false,
     R"(Network namespace 8, /tmp/x\x0ay\x1b[2J: pid 5 (ev\x07il\xff))"},
};

class HeaderLineTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLineTest, NamesTheNamespace) {
    const HeaderCase& c = GetParam();
    EXPECT_EQ(headerLine(space(c.inode, c.paths, c.processes, c.count, c.current)), c.line);
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderLineTest, ::testing::ValuesIn(headerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NotShownLineTest, CountsTheProcessesAndGivesTheFirstReason) {
    Discovery discovery;
    EXPECT_EQ(notShownLine(discovery), "");
    discovery.uninspectedProcesses = 12;
    discovery.uninspectedError = EACCES;
    EXPECT_EQ(notShownLine(discovery),
              "Not shown: the network namespaces of 12 processes that could not be inspected "
              "(permission denied)\n");
}

// ---- The whole report.

// Enters nothing: runs the work where the test is, or fails as scripted,
// records which handles were entered, and counts what reached the output
// while the work ran, which in the program would be inside another
// namespace.
class FakeEntry {
public:
    explicit FakeEntry(WriteLog& log) : log_(log) {}

    Enter enter() {
        return [this](const UniqueFd& target, const std::function<void()>& work) {
            entered.push_back(target.get());
            for (const auto& [fd, error] : failures) {
                if (fd == target.get()) return -error;
            }
            const std::size_t before = log_.writes().size();
            work();
            writesInside += log_.writes().size() - before;
            return 0;
        };
    }

    std::vector<int> entered;
    std::vector<std::pair<int, int>> failures;
    std::size_t writesInside = 0;

private:
    WriteLog& log_;
};

class HostReportTest : public ::testing::Test {
protected:
    std::string run(ColourProfile profile = ColourProfile::Plain) {
        writeHostReport(discovery, entry.enter(), kernel, report::reportStyles(), log.fd(),
                        profile);
        EXPECT_TRUE(kernel.faults().empty());
        EXPECT_TRUE(kernel.allClosed());
        EXPECT_EQ(kernel.unscriptedExchanges(), 0U) << "the report made an unexpected query";
        EXPECT_EQ(entry.writesInside, 0U) << "the report wrote from inside another namespace";
        return log.text();
    }

    int handle(std::size_t i) const { return discovery.namespaces[i].handle.get(); }

    // The NETNSA_FD of every nsid query made, in order, however many
    // went in one datagram.
    std::vector<int> nsidQueries() const {
        std::vector<int> fds;
        for (const auto& exchange : kernel.exchanges()) {
            for (const auto& sent : exchange.sent) {
                for (std::size_t at = 0; at + 28 <= sent.size(); at += 28) {
                    std::uint16_t type = 0;
                    std::memcpy(&type, sent.data() + at + 4, sizeof type);
                    if (type != RTM_GETNSID) break;
                    std::int32_t fd = 0;
                    std::memcpy(&fd, sent.data() + at + 24, sizeof fd);
                    fds.push_back(fd);
                }
            }
        }
        return fds;
    }

    Discovery discovery;
    FakeKernel kernel;
    WriteLog log;
    FakeEntry entry{log};
};

// The socket of one visit: its link dump, its address dump.
ExchangeScript& scriptVisit(FakeKernel& kernel, std::vector<LinkFields> links,
                            std::vector<AddressFields> addresses = {}) {
    // Returns the script after the address dump, so a caller can chain the answers or the failure
    // of the nsid question that goes over the same socket.
    return scriptAddresses(scriptLinks(kernel.scriptExchange(), std::move(links)),
                           std::move(addresses));
}

AddressFields address(std::uint32_t index, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                      std::uint8_t d) {
    const auto bytes = ipv4(a, b, c, d);
    return {.index = index, .prefixLength = 24, .local = bytes, .address = bytes};
}

const std::string veth = "   Veth interface\n";
const std::string unknownPeer = "   Peer likely in another namespace\n";
std::string peerIn(const std::string& name, std::uint64_t inode) {
    return "   Peer: " + name + " in network namespace " + std::to_string(inode) + "\n";
}

// A host with a bridge, a local veth pair and two containers. Every
// container numbers its eth0 2, as the host numbers its bridge. The host is
// read last, and asks for its numbers of both containers on the socket of
// its dumps: the first gets 0, as veth-a says, the second `secondAnswer`
// (veth-b says 1).
void scriptHostWithTwoContainers(FakeKernel& kernel, std::optional<std::int32_t> secondAnswer) {
    scriptVisit(kernel, {link(1, "lo"), remote(2, "eth0", 3, 0)}, {address(2, 10, 0, 0, 5)});
    scriptVisit(kernel, {link(1, "lo"), remote(2, "eth0", 4, 0)});
    ExchangeScript& host =
        scriptVisit(kernel,
                    {link(1, "lo"), link(2, "br0", "bridge"), remote(3, "veth-a", 2, 0),
                     remote(4, "veth-b", 2, 1), link(5, "v0", "veth", 6), link(6, "v1", "veth", 5)},
                    {address(2, 10, 0, 0, 1), address(1, 127, 0, 0, 1), address(2, 10, 0, 0, 2)});
    host.reply(nsidAnswer(0)).reply(nsidAnswer(secondAnswer, 1));
}

TEST_F(HostReportTest, NamesTheFarEndOfEachPairOnBothSides) {
    discovery.namespaces.push_back(space(100, {}, {{1, "init"}}, 1, true));
    discovery.namespaces.push_back(space(200, {"/run/netns/red"}, {}, 0));
    discovery.namespaces.push_back(space(300, {}, {{40, "sleep"}}, 1));
    scriptHostWithTwoContainers(kernel, 1);
    EXPECT_EQ(run(),
              "Network namespace 100, current: pid 1 (init)\n" + plainLine("lo") +
                  "   127.0.0.1/24\n\n" + plainLine("br0") + "   10.0.0.1/24\n   10.0.0.2/24\n\n" +
                  plainLine("veth-a") + veth + peerIn("eth0", 200) + "\n" + plainLine("veth-b") +
                  veth + peerIn("eth0", 300) + "\n" + plainLine("v0") + veth +
                  "   Likely peer: v1\n\n" + plainLine("v1") + veth + "   Likely peer: v0\n\n" +
                  "Network namespace 200, /run/netns/red: no processes\n" + plainLine("lo") + "\n" +
                  plainLine("eth0") + "   10.0.0.5/24\n" + veth + peerIn("veth-a", 100) + "\n" +
                  "Network namespace 300: pid 40 (sleep)\n" + plainLine("lo") + "\n" +
                  plainLine("eth0") + veth + peerIn("veth-b", 100) + "\n");
    // Each container is entered once; the host, read last and in place,
    // asks for its numbers of both in one datagram, after its dumps and on
    // their socket.
    EXPECT_EQ(entry.entered, (std::vector{handle(1), handle(2)}));
    EXPECT_EQ(nsidQueries(), (std::vector{handle(1), handle(2)}));
    ASSERT_EQ(kernel.exchanges().size(), 3U);
    EXPECT_EQ(kernel.exchanges()[2].sent.size(), 3U);
}

TEST_F(HostReportTest, MatchingIndexesWithoutTheKernelsNumberAreNoPair) {
    discovery.namespaces.push_back(space(100, {}, {{1, "init"}}, 1, true));
    discovery.namespaces.push_back(space(200, {}, {{2, "a"}}, 1));
    discovery.namespaces.push_back(space(300, {}, {{3, "b"}}, 1));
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

TEST_F(HostReportTest, FailedNsidQueryLeavesThePairUnresolved) {
    discovery.namespaces.push_back(space(100, {}, {{1, "init"}}, 1, true));
    discovery.namespaces.push_back(space(200, {}, {{2, "a"}}, 1));
    scriptVisit(kernel, {remote(2, "eth0", 3, 0)});
    scriptFailure(scriptVisit(kernel, {remote(3, "veth-a", 2, 0)}), EINVAL);
    EXPECT_EQ(run(), "Network namespace 100, current: pid 1 (init)\n" + plainLine("veth-a") + veth +
                         unknownPeer + "\n" + "Network namespace 200: pid 2 (a)\n" +
                         plainLine("eth0") + veth + unknownPeer + "\n");
}

TEST_F(HostReportTest, PairBetweenTwoOtherNamespacesIsFoundInTheLaterOne) {
    discovery.namespaces.push_back(space(100, {}, {{1, "init"}}, 1, true));
    discovery.namespaces.push_back(space(200, {}, {{2, "outer"}}, 1));
    discovery.namespaces.push_back(space(300, {}, {{3, "inner"}}, 1));
    scriptVisit(kernel, {remote(7, "to-inner", 2, 4)});
    scriptVisit(kernel, {remote(2, "eth0", 7, 9)}).reply(nsidAnswer(9));
    scriptVisit(kernel, {link(1, "lo")});
    const std::string text = run();
    EXPECT_NE(text.find(plainLine("to-inner") + veth + peerIn("eth0", 300)), std::string::npos)
        << text;
    EXPECT_NE(text.find(plainLine("eth0") + veth + peerIn("to-inner", 200)), std::string::npos)
        << text;
    EXPECT_EQ(entry.entered, (std::vector{handle(1), handle(2)}));
    EXPECT_EQ(nsidQueries(), (std::vector{handle(1)}));
}

TEST_F(HostReportTest, NamespaceThatCannotBeEnteredGetsItsErrorLine) {
    discovery.namespaces.push_back(space(100, {}, {{1, "init"}}, 1, true));
    discovery.namespaces.push_back(space(200, {"/run/netns/x"}, {}, 0));
    discovery.namespaces.push_back(space(300, {}, {{3, "b"}}, 1));
    discovery.uninspectedProcesses = 3;
    discovery.uninspectedError = EACCES;
    entry.failures = {{handle(1), EPERM}};
    scriptVisit(kernel, {link(1, "lo")});
    scriptVisit(kernel, {link(1, "lo")});
    EXPECT_EQ(run(), "Network namespace 100, current: pid 1 (init)\n" + plainLine("lo") + "\n" +
                         "Network namespace 200, /run/netns/x: no processes\n"
                         "  Error entering namespace: operation not permitted\n\n"
                         "Network namespace 300: pid 3 (b)\n" +
                         plainLine("lo") + "\n" +
                         "Not shown: the network namespaces of 3 processes that could not be "
                         "inspected (permission denied)\n");
}

TEST_F(HostReportTest, StillInterruptedDumpsGiveTheReportsFailureLines) {
    discovery.namespaces.push_back(space(100, {}, {{1, "init"}}, 1, true));
    discovery.namespaces.push_back(space(200, {}, {{2, "a"}}, 1));
    for (int i = 0; i < 3; ++i) {
        scriptAddresses(scriptLinks(kernel.scriptExchange(), {link(1, "lo"), link(2, "eth0")}),
                        {address(1, 127, 0, 0, 1)}, interruptedFlags);
    }
    for (int i = 0; i < 3; ++i)
        scriptLinks(kernel, {link(1, "lo")}, interruptedFlags);
    EXPECT_EQ(run(),
              "Network namespace 100, current: pid 1 (init)\n"
              "Error listing links: results may be incomplete or inconsistent\n"
              "Network namespace 200: pid 2 (a)\n" +
                  plainLine("lo") +
                  "  Error getting addresses: results may be incomplete or inconsistent\n" +
                  plainLine("eth0") +
                  "  Error getting addresses: results may be incomplete or inconsistent\n");
}

TEST_F(HostReportTest, HeaderIsBoldAndThePeerStyledAsTheLikelyPeer) {
    discovery.namespaces.push_back(space(100, {"/run/netns/h"}, {{1, "init"}}, 1, true));
    discovery.namespaces.push_back(space(200, {}, {{2, "a"}}, 1));
    scriptVisit(kernel, {remote(2, "eth0", 3, 0)});
    scriptVisit(kernel, {remote(3, "veth-a", 2, 0)}).reply(nsidAnswer(0));
    const std::string text = run(ColourProfile::Ansi256);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "\x1b[1mNetwork namespace 100, current, /run/netns/h: pid 1 (init)\x1b[0m\n");
    EXPECT_NE(text.find("   \x1b[38;5;33mPeer:\x1b[0m eth0 in network namespace 200\n"),
              std::string::npos)
        << text;
}

TEST_F(HostReportTest, SmallReportIsWrittenInOneWrite) {
    discovery.namespaces.push_back(space(100, {}, {{1, "init"}}, 1, true));
    discovery.namespaces.push_back(space(200, {}, {}, 0));
    discovery.uninspectedProcesses = 2;
    discovery.uninspectedError = EACCES;
    scriptVisit(kernel, {link(1, "lo"), link(2, "eth0")});
    scriptVisit(kernel, {link(1, "lo")}, {address(1, 127, 0, 0, 1)});
    run();
    EXPECT_EQ(log.writes(),
              (std::vector<std::string>{
                  "Network namespace 100, current: pid 1 (init)\n" + plainLine("lo") +
                  "   127.0.0.1/24\n\n" + "Network namespace 200: no processes\n" +
                  plainLine("lo") + "\n" + plainLine("eth0") + "\n" +
                  "Not shown: the network namespaces of 2 processes that could not be "
                  "inspected (permission denied)\n"}));
}

// A large report goes out in several writes, each made of whole sections.
TEST_F(HostReportTest, LargeReportIsWrittenInWholeSections) {
    constexpr std::size_t spaces = 40;
    constexpr std::int32_t linksEach = 100;
    std::vector<LinkFields> links;
    for (std::int32_t i = 1; i <= linksEach; ++i)
        links.push_back(link(i, "link" + std::to_string(i)));
    for (std::size_t i = 0; i < spaces; ++i) {
        discovery.namespaces.push_back(space(100 + i, {}, {}, 0, i == 0));
        scriptVisit(kernel, links);
    }
    const std::string text = run();
    const auto& writes = log.writes();
    EXPECT_GT(writes.size(), 1U);
    EXPECT_LT(writes.size(), spaces);
    std::size_t sections = 0;
    for (const std::string& write : writes) {
        EXPECT_TRUE(write.starts_with("Network namespace ")) << write.substr(0, 40);
        EXPECT_TRUE(write.ends_with(plainLine("link100") + "\n"));
        for (std::size_t at = write.find("Network namespace "); at != std::string::npos;
             at = write.find("Network namespace ", at + 1))
            ++sections;
    }
    EXPECT_EQ(sections, spaces);
}

}  // namespace
}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
#include "hostreport/host_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reading_fixture.h"
#include "support/printers.h"

namespace linkreport::hostreport {
namespace {

using namespace linkreport::hostreport::fixture;

struct HeaderCase {
    const char* name;
    std::optional<std::uint64_t> inode;
    std::vector<MountPath> paths;
    std::vector<ProcessEntry> processes;
    std::size_t count;
    bool current;
    bool allProcessesSeen;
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
     true,
     "Network namespace 4026531840, current: pid 1 (systemd), pid 2 (kthreadd), "
     "pid 3 (rcu_gp) and 141 more"},
    {"PathsInGivenOrder",
     4026532301,
     {{"/run/docker/netns/1f"}, {"/run/netns/cni-6f1e0c2a"}},
     {{4242, "pause"}, {4290, "nginx"}},
     2,
     false,
     true,
     "Network namespace 4026532301, /run/docker/netns/1f, "
     "/run/netns/cni-6f1e0c2a: pid 4242 (pause), pid 4290 (nginx)"},
    {"NoProcesses",
     4026532410,
     {{"/run/netns/blue"}},
     {},
     0,
     false,
     true,
     "Network namespace 4026532410, /run/netns/blue: no processes"},
    {"NoProcessesSeenWhereSomeWereNotInspected",
     4026532410,
     {{"/run/netns/blue"}},
     {},
     0,
     false,
     false,
     "Network namespace 4026532410, /run/netns/blue: no processes seen"},
    {"ProcessesShownWhereSomeWereNotInspected",
     12,
     {},
     {{7, "sh"}},
     1,
     false,
     false,
     "Network namespace 12: pid 7 (sh); some processes not seen"},
    {"MoreWhereSomeWereNotSeen",
     4026531840,
     {{"/run/netns/h"}},
     {{1, "init"}, {2, "kthreadd"}, {3, "rcu_gp"}},
     9,
     true,
     false,
     "Network namespace 4026531840, current, /run/netns/h: pid 1 (init), pid 2 (kthreadd), "
     "pid 3 (rcu_gp) and 6 more; some processes not seen"},
    {"MountSeenInAnotherMountNamespace",
     4026532999,
     {{"/run/netns/a"}, {"/run/user/1001/netns/rootless-netns-1", 4321}},
     {},
     0,
     false,
     true,
     "Network namespace 4026532999, /run/netns/a, /run/user/1001/netns/rootless-netns-1 "
     "(mount namespace of pid 4321): no processes"},
    {"CurrentWithoutAnId",
     std::nullopt,
     {},
     {{1, "init"}},
     1,
     true,
     true,
     "Network namespace unknown, current: pid 1 (init)"},
    {"CurrentWithPath",
     9,
     {{"/run/netns/h"}},
     {{1, "init"}},
     1,
     true,
     true,
     "Network namespace 9, current, /run/netns/h: pid 1 (init)"},
    {"ExactlyThree",
     7,
     {},
     {{10, "a"}, {11, "b"}, {12, "c"}},
     3,
     false,
     true,
     "Network namespace 7: pid 10 (a), pid 11 (b), pid 12 (c)"},
    {"PathAndNameEscaped",
     8,
     {{"/tmp/x\ny\x1b[2J"}},
     {{5, "ev\x07il\xff"}},
     1,
     false,
     true,
     R"(Network namespace 8, /tmp/x\x0ay\x1b[2J: pid 5 (ev\x07il\xff))"},
};

class HeaderLineTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLineTest, NamesTheNamespace) {
    const HeaderCase& c = GetParam();
    EXPECT_EQ(
        headerLine(space(c.inode, c.paths, c.processes, c.count, c.current), c.allProcessesSeen),
        c.line);
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderLineTest, ::testing::ValuesIn(headerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The closing lines of a model made of `discovery` and `reading`.
std::string closingOf(netns::Discovery discovery, HostReading reading = {}) {
    return closingLines(modelOf(std::move(discovery), std::move(reading)));
}

TEST(NotShownLinesTest, OneLinePerKindAndReasonInTheSingularForOne) {
    EXPECT_EQ(closingOf({}), "");
    netns::Discovery discovery;
    netns::Uninspected& uninspected = discovery.uninspected;
    uninspected.processes = {{EACCES, 143}, {ENOENT, 1}};
    uninspected.scans = {{EACCES, 1}, {EMFILE, 3}};
    uninspected.mounts = {{EACCES, 1}, {ENAMETOOLONG, 2}};
    uninspected.sockets = {{EPERM, 1}, {EMFILE, 40}};
    uninspected.mountTablesPastBudget = 5;
    discovery.childPidNamespace = true;
    EXPECT_EQ(closingOf(discovery),
              "Not shown: the network namespaces of 1 process that could not be inspected "
              "(no such file or directory)\n"
              "Not shown: the network namespaces of 143 processes that could not be inspected "
              "(permission denied)\n"
              "Not shown: any network namespaces held by the threads or descriptors of 1 "
              "process that could not be scanned (permission denied)\n"
              "Not shown: any network namespaces held by the threads or descriptors of 3 "
              "processes that could not be scanned (too many open files)\n"
              "Not shown: any network namespaces behind 1 mount or mount table that could not "
              "be read (permission denied)\n"
              "Not shown: any network namespaces behind 2 mounts or mount tables that could not "
              "be read (file name too long)\n"
              "Not shown: any network namespaces held by 1 socket that could not be copied "
              "(operation not permitted)\n"
              "Not shown: any network namespaces held by 40 sockets that could not be copied "
              "(too many open files)\n"
              "Not shown: any network namespaces behind 5 mount tables, past the 64 MiB read "
              "budget for mount tables\n"
              "Not shown: the processes of other PID namespaces (this program runs in a child "
              "PID namespace)\n");
    discovery = {};
    discovery.uninspected.mountTablesPastBudget = 1;
    EXPECT_EQ(closingOf(discovery),
              "Not shown: any network namespaces behind 1 mount table, past the 64 MiB read "
              "budget for mount tables\n");
}

TEST(NotShownLinesTest, OneLinePerReasonForTheOwnersShownWithoutTheirNames) {
    const auto owners = [](owners::UnnamedOwners unnamed) {
        HostReading reading;
        reading.unnamedOwners = std::move(unnamed);
        return closingOf({}, std::move(reading));
    };
    EXPECT_EQ(owners({}), "");
    EXPECT_EQ(owners({{{ENOENT, 1}, {EACCES, 2}}, {{EMFILE, 3}}, 1}),
              "Not shown: the names of 1 owner whose cgroups could not be verified "
              "(no such file or directory)\n"
              "Not shown: the names of 2 owners whose cgroups could not be verified "
              "(permission denied)\n"
              "Not shown: the names of 3 owners whose runtime files could not be read "
              "(too many open files)\n"
              "Not shown: the names of 1 owner, past the 64 MiB read budget for runtime files\n");
    EXPECT_EQ(owners({{}, {}, 100}),
              "Not shown: the names of 100 owners, past the 64 MiB read budget for runtime "
              "files\n");
}

}  // namespace
}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// The one exit status of a reading, for each thing that makes a report
// partial on its own, and the write errors every writer hands back for the
// program to turn into status 4.

#include "hostreport/exit_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

#include "hostreport/check_report.h"
#include "hostreport/json_report.h"
#include "hostreport/text_report.h"
#include "report/report.h"
#include "rtnetlink/query_error.h"
#include "styling/colour_profile.h"

namespace linkreport::hostreport {
namespace {

struct Host {
    netns::Discovery discovery;
    HostReading reading;
};

// The current namespace and one other, each with a loopback link and its
// address: a whole report, until a case takes something away.
Host wholeHost() {
    Host host;
    for (const std::uint64_t inode : {4026531840U, 4026532001U}) {
        netns::NetworkNamespace& space = host.discovery.namespaces.emplace_back();
        space.id = netns::NamespaceId{.device = 4, .inode = inode};
        space.current = inode == 4026531840U;
        NamespaceReading& read = host.reading.namespaces.emplace_back();
        read.dump.links.links.push_back({.index = 1, .name = "lo", .mtu = 65536, .up = true});
        read.dump.addresses.addresses.emplace_back();
        read.remotePeers.emplace_back();
    }
    return host;
}

struct StatusCase {
    const char* name;
    void (*change)(Host&);
    int status;

    friend void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }
};

const StatusCase statusCases[] = {
    {"Whole", [](Host&) {}, exitWhole},
    {"OwnerCgroupsNotVerified",
     [](Host& h) {
         h.reading.unnamedOwners.unverified = {{EACCES, 1}};
     },
     exitPartial},
    {"OwnerFilesNotRead",
     [](Host& h) {
         h.reading.unnamedOwners.unreadable = {{EMFILE, 2}};
     },
     exitPartial},
    {"OwnersPastTheReadBudget", [](Host& h) { h.reading.unnamedOwners.pastBudget = 3; },
     exitPartial},
    {"NamespaceNotEntered",
     [](Host& h) {
         h.reading.namespaces[1] = NamespaceReading{};
         h.reading.namespaces[1].enterError = EPERM;
     },
     exitPartial},
    {"LinksNotListed",
     [](Host& h) {
         h.reading.namespaces[1].dump = NamespaceDump{};
         h.reading.namespaces[1].dump.links.error = rtnetlink::systemError(EACCES);
         h.reading.namespaces[1].remotePeers.clear();
     },
     exitPartial},
    {"AddressesNotListed",
     [](Host& h) {
         h.reading.namespaces[0].dump.addresses.error = rtnetlink::interruptedDumpError();
     },
     exitPartial},
    // No link, so no block says so.
    {"AddressesNotListedWithoutLinks",
     [](Host& h) {
         NamespaceReading& space = h.reading.namespaces[1];
         space.dump = NamespaceDump{};
         space.remotePeers.clear();
         space.dump.addresses.error = rtnetlink::systemError(EACCES);
     },
     exitWhole},
    {"DiscoveryFailed", [](Host& h) { h.discovery.error = EMFILE; }, exitPartial},
    {"ProcessNotInspected",
     [](Host& h) {
         h.discovery.uninspected.processes[EACCES] = 1;
         h.discovery.allProcessesSeen = false;
     },
     exitPartial},
    {"ProcessNotScanned",
     [](Host& h) {
         h.discovery.uninspected.scans[EACCES] = 2;
         h.discovery.allProcessesSeen = false;
     },
     exitPartial},
    {"MountNotRead", [](Host& h) { h.discovery.uninspected.mounts[EACCES] = 1; }, exitPartial},
    {"SocketNotCopied", [](Host& h) { h.discovery.uninspected.sockets[EPERM] = 1; }, exitPartial},
    {"MountTablesPastBudget", [](Host& h) { h.discovery.uninspected.mountTablesPastBudget = 1; },
     exitPartial},
    {"ProcessesNotSeen", [](Host& h) { h.discovery.allProcessesSeen = false; }, exitPartial},
};

class ExitStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTest, IsPartialForEachReasonAlone) {
    Host host = wholeHost();
    GetParam().change(host);
    EXPECT_EQ(exitStatus(host.discovery, host.reading), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Table, ExitStatusTest, ::testing::ValuesIn(statusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- --check's status: a finding, else whether the reading was whole.

TEST(CheckStatusTest, FindingBeforeUnknownBeforeWhole) {
    findings::Findings none;
    findings::Findings one;
    one.found.push_back({});
    const HostReading whole;
    HostReading unread;
    unread.cni.pastBudget = 2;
    EXPECT_EQ(checkStatus(none, whole, exitWhole), exitWhole);
    EXPECT_EQ(checkStatus(none, whole, exitPartial), exitUnknown);
    EXPECT_EQ(checkStatus(none, unread, exitWhole), exitUnknown);
    EXPECT_EQ(checkStatus(one, whole, exitWhole), exitFinding);
    EXPECT_EQ(checkStatus(one, whole, exitPartial), exitFinding);
    EXPECT_NE(checkText({}, unread, none)
                  .find("Not shown: the stale-* findings of 2 CNI files, "
                        "past the 64 MiB read budget for runtime files\n"),
              std::string::npos);
    EXPECT_EQ(exitFinding, 1);
    EXPECT_EQ(exitUnknown, 3);
}

// ---- Every writer returns the errno of the write that failed.

struct WriterCase {
    const char* name;
    std::function<int(const Host&, int)> write;

    friend void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.name; }
};

const WriterCase writerCases[] = {
    {"Text",
     [](const Host& h, int fd) {
         return writeHostReport(h.discovery, h.reading, report::reportStyles(), fd,
                                styling::ColourProfile::Plain);
     }},
    {"Json",
     [](const Host& h, int fd) {
         return writeHostJson(h.discovery, h.reading, hostFindings(h.discovery, h.reading), fd);
     }},
    {"Check",
     [](const Host& h, int fd) {
         return writeCheckReport(h.discovery, h.reading, hostFindings(h.discovery, h.reading), fd);
     }},
    {"OutOfMemoryLine", [](const Host&, int fd) { return writeOutOfMemoryLine(fd); }},
    {"OutOfMemoryJson", [](const Host&, int fd) { return writeOutOfMemoryJson(fd); }},
};

class WriterErrorTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterErrorTest, FullDeviceIsNoSpace) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    EXPECT_EQ(GetParam().write(wholeHost(), full), ENOSPC);
    ::close(full);
}

TEST_P(WriterErrorTest, PipeWithoutReaderIsBrokenUnderAnIgnoredSigpipe) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(GetParam().write(wholeHost(), ends[1]), EPIPE);
    std::signal(SIGPIPE, previous);
    ::close(ends[1]);
}

TEST_P(WriterErrorTest, ClosedDescriptorIsBad) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(GetParam().write(wholeHost(), fd), EBADF);
}

TEST_P(WriterErrorTest, AWholeWriteIsZero) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(GetParam().write(wholeHost(), fd), 0);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterErrorTest, ::testing::ValuesIn(writerCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linkreport::hostreport

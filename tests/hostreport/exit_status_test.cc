// SPDX-License-Identifier: MIT
// The one exit status of a reading, for each thing that makes a report
// partial on its own, and the write errors every writer hands back for the
// program to turn into status 4.

#include "hostmodel/exit_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "hand_reading.h"
#include "hostreport/check_report.h"
#include "hostreport/json_report.h"
#include "hostreport/prometheus_report.h"
#include "hostreport/text_report.h"
#include "report/report.h"
#include "rtnetlink/query_error.h"
#include "styling/colour_profile.h"

namespace linkreport::hostreport {
namespace {

using hand::Host;

// The current namespace and one other, each with a loopback link: a whole
// report, until a case takes something away.
Host wholeHost() {
    Host host;
    host.space(4026531840U, true);
    host.link(hand::loopback);
    host.space(4026532001U);
    host.link(hand::loopback);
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
    {"ProcessNotInspected", [](Host& h) { h.discovery.uninspected.processes[EACCES] = 1; },
     exitPartial},
    {"ProcessNotScanned", [](Host& h) { h.discovery.uninspected.scans[EACCES] = 2; }, exitPartial},
    {"MountNotRead", [](Host& h) { h.discovery.uninspected.mounts[EACCES] = 1; }, exitPartial},
    {"SocketNotCopied", [](Host& h) { h.discovery.uninspected.sockets[EPERM] = 1; }, exitPartial},
    {"MountTablesPastBudget", [](Host& h) { h.discovery.uninspected.mountTablesPastBudget = 1; },
     exitPartial},
    {"ChildPidNamespace", [](Host& h) { h.discovery.childPidNamespace = true; }, exitPartial},
    // What only the findings read.
    {"CniFilesPastTheBudget", [](Host& h) { h.reading.cni.pastBudget = 1; }, exitPartial},
};

class ExitStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTest, IsPartialForEachReasonAlone) {
    Host host = wholeHost();
    GetParam().change(host);
    const HostModel model = host.model();
    EXPECT_EQ(model.exitStatus, GetParam().status);
    EXPECT_EQ(model.ledger.empty(), GetParam().status == exitWhole);
}

INSTANTIATE_TEST_SUITE_P(Table, ExitStatusTest, ::testing::ValuesIn(statusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Not run as root: the denied processes and namespaces say root sees them.

TEST(NeedsRootTest, OnlyTheDeniedSayRootWouldSeeThem) {
    for (const bool privileged : {false, true}) {
        Host host = wholeHost();
        host.discovery.privileged = privileged;
        host.discovery.uninspected.processes = {{EACCES, 3}, {ENOMEM, 1}};
        host.discovery.uninspected.scans[EACCES] = 2;
        host.reading.namespaces[1] = NamespaceReading{};
        host.reading.namespaces[1].enterError = EPERM;
        const HostModel model = host.model();
        const std::string suffix = privileged ? "" : std::string(needsRootReason);
        const std::vector<NotShown> expected = {
            {Unseen::processes, ENOMEM, rtnetlink::systemErrorText(ENOMEM), 1},
            {Unseen::processes, EACCES, rtnetlink::systemErrorText(EACCES) + suffix, 3},
            {Unseen::scans, EACCES, rtnetlink::systemErrorText(EACCES), 2},
            {Unseen::namespaces, 0, rtnetlink::systemErrorText(EPERM) + suffix, 1},
        };
        EXPECT_EQ(model.ledger, expected) << "privileged " << privileged;
        const std::string line =
            "Not shown: the network namespaces of 3 processes that could "
            "not be inspected (" +
            rtnetlink::systemErrorText(EACCES) + suffix + ")\n";
        EXPECT_NE(checkText(model).find(line), std::string::npos) << checkText(model);
    }
}

// ---- --check's status: a finding, else whether the reading was whole.

TEST(CheckStatusTest, FindingBeforeUnknownBeforeWhole) {
    Host whole = wholeHost();
    Host unread = wholeHost();
    unread.reading.cni.pastBudget = 2;
    Host partial = wholeHost();
    partial.discovery.uninspected.mounts[EACCES] = 1;
    // A port above its bridge's MTU: one finding.
    const auto withFinding = [](Host host) {
        const hand::End bridge = host.bridge(0, "br0", 1400);
        host.enslave(host.linkIn(0, {.index = 50, .name = "p0", .mtu = 1300}), bridge);
        return host;
    };
    EXPECT_EQ(whole.model().checkStatus, exitWhole);
    EXPECT_EQ(partial.model().checkStatus, exitUnknown);
    EXPECT_EQ(unread.model().checkStatus, exitUnknown);
    EXPECT_EQ(withFinding(whole).model().checkStatus, exitFinding);
    EXPECT_EQ(withFinding(partial).model().checkStatus, exitFinding);
    EXPECT_NE(checkText(unread.model())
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
         return writeHostReport(h.model(), report::reportStyles(), fd,
                                styling::ColourProfile::Plain);
     }},
    {"Json", [](const Host& h, int fd) { return writeHostJson(h.model(), fd); }},
    {"Check", [](const Host& h, int fd) { return writeCheckReport(h.model(), fd); }},
    {"Metrics", [](const Host& h, int fd) { return writeHostMetrics(h.model(), fd); }},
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

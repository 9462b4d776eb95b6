// SPDX-License-Identifier: MIT
// Where the real binary's report goes: terminals, pipes that fill up, full
// and closed descriptors.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "expected_report.h"
#include "namespace_harness.h"

namespace linkreport::testing {
namespace {

// Reads `fd` until end of file, or EIO on a terminal master whose slave
// has gone.
std::string drain(int fd) {
    std::string bytes;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Any other error ends the loop as well, and the caller's comparison then shows what is
        // lacking.
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// A reader that lets the pipe fill up before it takes anything, so that
// the writer keeps meeting a full pipe: it waits until fewer bytes are free
// than a line of the report needs, or the writer has gone, then empties the
// pipe in small reads.
std::string drainWhenFull(int fd, int capacity) {
    // An upper bound: a link line with a four-digit MTU and DOWN takes 34 bytes. With a capacity
    // of 4096 the reader holds off until 4032 bytes are queued.
    constexpr int longestLine = 64;
    std::string bytes;
    char buffer[256];
    while (true) {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0) return bytes;
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        // A zero timeout makes poll a mere check. POLLHUP is reported once no write end is open,
        // even while bytes are still queued.
        const bool writerGone = ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP) != 0;
        // The writer's last bytes may never reach the threshold, so its departure also ends the
        // waiting; otherwise the loop would sleep forever.
        if (queued < capacity - longestLine && !writerGone) {
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        // Nothing queued can get past the check above only when the writer has gone, so this is
        // the end of the data.
        if (queued == 0) return bytes;
        // Takes about what was counted and then goes back to waiting for a full pipe. A read may
        // also pick up newer bytes and push `queued` below zero, which ends the loop just the
        // same.
        while (queued > 0) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return bytes;
            bytes.append(buffer, static_cast<std::size_t>(got));
            queued -= static_cast<int>(got);
        }
    }
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int fds[2] = {-1, -1};
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void. After
    // a failure both descriptors are -1.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Gives a report of 10107 bytes: 17 for lo and its blank line, 6600 for the link lines and 3490
// for the address lines with their blank lines. A lower count may bring it under the 8192 that the
// first test demands.
constexpr int manyLinkCount = 200;

TEST(BinaryOutput, ReportExceedsAPipe) {
    // The write tests below rely on this.
    EXPECT_GT(manyLinksReport(manyLinkCount).size(), 4096U * 2);
}

TEST(BinaryOutput, SlowNonBlockingPipeGetsTheWholeReport) {
    Pipe pipe = makePipe();
    // The flag belongs to the open pipe, not to the descriptor number, so the binary inherits it
    // and a write to the full pipe fails with EAGAIN instead of blocking.
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0) << std::strerror(errno);
    // The call returns the capacity it set, hence the comparison with zero. At the usual default
    // size the whole report would fit and the pipe would never be full.
    ASSERT_GE(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);
    std::string received;
    const RunResult result =
        runInNamespace({.setup = manyLinksSetup(manyLinkCount),
                        .output = StandardOutput::descriptor(std::move(pipe.write))},
                       [&] { received = drainWhenFull(pipe.read.get(), 4096); });
    LINKREPORT_REQUIRE_BINARY_RAN(result);
    EXPECT_EQ(describeWaitStatus(result.waitStatus), "exited with status 0");
    // Comparing every byte catches output dropped or repeated after a partial or refused write.
    EXPECT_EQ(received, manyLinksReport(manyLinkCount));
    EXPECT_EQ(result.errors, "");
}

// `devFull` picks a descriptor that is open but refuses data; otherwise descriptor 1 is closed.
struct FailingOutputCase {
    std::string name;
    bool devFull;

    friend void PrintTo(const FailingOutputCase& c, std::ostream* out) { *out << c.name; }
};

class FailingOutput : public ::testing::TestWithParam<FailingOutputCase> {};

TEST_P(FailingOutput, ExitsZeroAndWritesNoDiagnostic) {
    StandardOutput output = StandardOutput::closed();
    if (GetParam().devFull) {
        // /dev/full opens normally and fails each write with ENOSPC, so the binary meets the error
        // only when it writes.
        UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (!full) GTEST_SKIP() << "cannot open /dev/full: " << std::strerror(errno);
        output = StandardOutput::descriptor(std::move(full));
    }
    const RunResult result =
        runInNamespace({.setup = manyLinksSetup(manyLinkCount), .output = std::move(output)});
    LINKREPORT_REQUIRE_BINARY_RAN(result);
    EXPECT_EQ(describeWaitStatus(result.waitStatus), "exited with status 0");
    EXPECT_EQ(result.errors, "");
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Descriptors, FailingOutput,
                         ::testing::Values(FailingOutputCase{"Closed", false},
                                           FailingOutputCase{"DevFull", true}),
                         [](const auto& info) { return info.param.name; });

// `terminal` selects a pseudo-terminal over a pipe, and `sgr` holds the sequences expected in the
// output.
struct ColourCase {
    std::string name;
    std::vector<std::string> environment;
    bool terminal;
    Sgr sgr;

    friend void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }
};

class ColourOutput : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourOutput, StylesTheWorkedExample) {
    const ColourCase& c = GetParam();
    UniqueFd reader;
    UniqueFd writer;
    if (c.terminal) {
        int master = -1;
        int slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0)
            << "openpty: " << std::strerror(errno);
        // Both ends get an owner at once, because an ASSERT below returns early and they must
        // still be closed.
        reader = UniqueFd(master);
        writer = UniqueFd(slave);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        // Raw mode, so that the line discipline hands the bytes on as written.
        termios mode{};
        // In the default mode the terminal would turn each \n into \r\n, and the comparison with
        // the expected report would fail.
        ASSERT_EQ(::tcgetattr(slave, &mode), 0) << std::strerror(errno);
        ::cfmakeraw(&mode);
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0) << std::strerror(errno);
    } else {
        Pipe pipe = makePipe();
        reader = std::move(pipe.read);
        writer = std::move(pipe.write);
    }
    std::string received;
    // The writer is handed over, so no copy of it stays in this process and drain can finish when
    // the binary exits. Reading meanwhile keeps the binary from blocking on a full buffer.
    const RunResult result =
        runInNamespace({.setup = workedExampleSetup(),
                        .environment = c.environment,
                        .output = StandardOutput::descriptor(std::move(writer))},
                       [&] { received = drain(reader.get()); });
    LINKREPORT_REQUIRE_BINARY_RAN(result);
    EXPECT_EQ(describeWaitStatus(result.waitStatus), "exited with status 0");
    EXPECT_EQ(received, workedExampleReport(c.sgr));
    EXPECT_EQ(result.errors, "");
}

// The binary sees only the variables listed here and PATH, so the terminal the tests are started
// from has no effect. NoColour keeps the TERM of Ansi256 to show that NO_COLOR wins over it, and
// ForcedIntoAPipe expects colour with no terminal and no TERM.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ColourOutput,
    ::testing::Values(ColourCase{"Ansi256", {"TERM=xterm-256color"}, true, Sgr::ansi256()},
                      ColourCase{"Ansi16", {"TERM=xterm"}, true, Sgr::ansi16()},
                      // Every colour of the report is a palette colour, so
                      // true colour gives the bytes of 256 colours.
                      ColourCase{"TrueColour", {"COLORTERM=truecolor"}, true, Sgr::ansi256()},
                      ColourCase{
                          "NoColour", {"NO_COLOR=1", "TERM=xterm-256color"}, true, Sgr::plain()},
                      ColourCase{"ForcedIntoAPipe", {"CLICOLOR_FORCE=1"}, false, Sgr::ansi16()}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace linkreport::testing

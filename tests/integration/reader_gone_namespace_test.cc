// SPDX-License-Identifier: MIT
// A reader that goes away before the report is out, as in
// `linkreport | head -1`: the inherited SIGPIPE disposition decides how the
// real binary ends.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "expected_report.h"
#include "namespace_harness.h"

namespace linkreport::testing {
namespace {

// Sets the SIGPIPE disposition (and unblocks the signal) for what this
// process starts, and puts back both when it goes. Fork and exec keep a
// default or ignored disposition, so the binary inherits it.
class SigpipeDisposition {
public:
    explicit SigpipeDisposition(void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, &saved_);
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        ::pthread_sigmask(SIG_UNBLOCK, &pipeOnly, &savedMask_);
    }
    SigpipeDisposition(const SigpipeDisposition&) = delete;
    SigpipeDisposition& operator=(const SigpipeDisposition&) = delete;
    ~SigpipeDisposition() {
        ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        ::sigaction(SIGPIPE, &saved_, nullptr);
    }

private:
    struct sigaction saved_ {};
    sigset_t savedMask_{};
};

// A child process that holds the only read end of the binary's standard
// output: it reads up to the end of the first line, in small reads, passes
// what it read on through `back` and exits, closing the read end. The
// keeper of the namespace is forked later, after the test process has
// closed its own copy, so no other read end stays open.
pid_t startLineReader(UniqueFd& readEnd, UniqueFd& writeEnd, UniqueFd& back) {
    const pid_t reader = ::fork();
    if (reader == 0) {
        writeEnd.reset();
        std::string bytes;
        char buffer[32];
        while (bytes.find('\n') == std::string::npos) {
            const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        // The test reads what arrives; a short write shows there as a
        // prefix that does not match.
        const ssize_t written = ::write(back.get(), bytes.data(), bytes.size());
        ::_exit(written == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
    }
    return reader;
}

// One bridge with many addresses makes a report larger than a pipe holds;
// unlike many links, it costs the kernel little to tear down, which matters
// to the namespace tests that run beside this one.
constexpr int addressCount = 700;

std::string addressText(int i) {
    return "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32";
}

std::string manyAddressesSetup() {
    std::string batch = "link add big address 02:00:00:00:02:00 type bridge\n";
    for (int i = 0; i < addressCount; ++i)
        batch += "address add " + addressText(i) + " dev big\n";
    return "ip -batch - <<'EOF'\n" + batch + "EOF\n";
}

// Every address is primary (a /32 each), so the kernel lists them in the
// order they were added.
std::string manyAddressesReport() {
    std::string report = plainLinkLine("lo", "", 65536, false) + "\n" +
                         plainLinkLine("big", "02:00:00:00:02:00", 1500, false);
    for (int i = 0; i < addressCount; ++i)
        report += "   " + addressText(i) + "\n";
    return report + "\n";
}

struct ReaderGoneCase {
    std::string name;
    bool ignoreSigpipe;
    // Whether the reader takes the first line before it goes; otherwise it
    // is gone before the binary starts.
    bool readsFirstLine;
    std::string status;

    friend void PrintTo(const ReaderGoneCase& c, std::ostream* out) { *out << c.name; }
};

class ReaderGone : public ::testing::TestWithParam<ReaderGoneCase> {};

TEST_P(ReaderGone, EndsAsTheInheritedDispositionSays) {
    const ReaderGoneCase& c = GetParam();
    // More than the pipe holds and the reader takes, so some write of the
    // binary always meets a pipe without a reader.
    const std::string report = manyAddressesReport();
    ASSERT_GT(report.size(), 4096U * 2);

    const SigpipeDisposition disposition(c.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    ASSERT_GE(::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    UniqueFd backRead(fds[0]);
    UniqueFd backWrite(fds[1]);
    pid_t reader = -1;
    if (c.readsFirstLine) {
        reader = startLineReader(readEnd, writeEnd, backWrite);
        ASSERT_GT(reader, 0) << "fork: " << std::strerror(errno);
    }
    readEnd.reset();
    backWrite.reset();

    const RunResult result = runInNamespace(
        {.setup = manyAddressesSetup(), .output = StandardOutput::descriptor(std::move(writeEnd))});
    int readerStatus = 0;
    if (reader > 0) ::waitpid(reader, &readerStatus, 0);
    // The reader passed on less than PIPE_BUF in one write, so one read
    // takes it all.
    char buffer[PIPE_BUF];
    const ssize_t got = ::read(backRead.get(), buffer, sizeof buffer);
    const std::string received(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    LINKREPORT_REQUIRE_BINARY_RAN(result);

    EXPECT_EQ(describeWaitStatus(result.waitStatus), c.status);
    EXPECT_EQ(result.errors, "");
    if (c.readsFirstLine) {
        EXPECT_EQ(describeWaitStatus(readerStatus), "exited with status 0");
        EXPECT_NE(received.find('\n'), std::string::npos) << received;
        EXPECT_TRUE(report.starts_with(received)) << received;
    } else {
        EXPECT_EQ(received, "");
    }
}

const std::string killedBySigpipe = "killed by signal " + std::to_string(SIGPIPE);

INSTANTIATE_TEST_SUITE_P(
    Dispositions, ReaderGone,
    ::testing::Values(ReaderGoneCase{"DefaultAfterTheFirstLine", false, true, killedBySigpipe},
                      ReaderGoneCase{"DefaultBeforeTheStart", false, false, killedBySigpipe},
                      ReaderGoneCase{"IgnoredAfterTheFirstLine", true, true,
                                     "exited with status 0"},
                      ReaderGoneCase{"IgnoredBeforeTheStart", true, false, "exited with status 0"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
#include "report/output.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace linkreport::report {
namespace {

class Pipe {
public:
    Pipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
        read_ = fds[0];
        write_ = fds[1];
        // The smallest pipe, so that a few kilobytes fill it.
        EXPECT_GE(::fcntl(write_, F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        closeRead();
        closeWrite();
    }

    int readEnd() const { return read_; }
    int writeEnd() const { return write_; }
    void closeRead() {
        if (read_ >= 0) ::close(read_);
        read_ = -1;
    }
    void closeWrite() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }

    void setNonBlocking(bool on) const {
        const int flags = ::fcntl(write_, F_GETFL);
        ::fcntl(write_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    }

    // Everything until end of file, read in small pieces.
    std::string drain() const {
        std::string bytes;
        char buffer[100];
        while (true) {
            const ssize_t got = ::read(read_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return bytes;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int read_ = -1;
    int write_ = -1;
};

std::string pattern(std::size_t length) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(WriteAll, WaitsOnAFullNonBlockingPipeUntilEverythingIsWritten) {
    Pipe pipe;
    pipe.setNonBlocking(true);
    const std::string bytes = pattern(std::size_t{64} * 1024);
    std::string received;
    std::thread reader([&] { received = pipe.drain(); });
    EXPECT_EQ(writeAll(pipe.writeEnd(), bytes), 0);
    pipe.closeWrite();
    reader.join();
    EXPECT_EQ(received, bytes);
}

std::atomic<int> signalsSeen{0};
extern "C" void countSignal(int /*signal*/) {
    signalsSeen.fetch_add(1);
}

// True while thread `tid` of this process sits in the write system call.
bool inWrite(pid_t tid) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_write;
}

TEST(WriteAll, RepeatsAWriteThatASignalInterrupted) {
    struct sigaction action {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked write fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    signalsSeen = 0;

    Pipe pipe;
    // Fill the pipe so that the next write blocks before moving a byte.
    pipe.setNonBlocking(true);
    const std::string filler(4096, 'f');
    ASSERT_EQ(::write(pipe.writeEnd(), filler.data(), filler.size()), 4096);
    pipe.setNonBlocking(false);

    const auto writer = static_cast<pid_t>(::syscall(SYS_gettid));
    const pthread_t writerThread = ::pthread_self();
    std::string received;
    std::thread helper([&] {
        while (!inWrite(writer))
            std::this_thread::yield();
        ::pthread_kill(writerThread, SIGUSR1);
        while (signalsSeen.load() == 0)
            std::this_thread::yield();
        received = pipe.drain();
    });
    const std::string bytes = pattern(1000);
    writeAll(pipe.writeEnd(), bytes);
    pipe.closeWrite();
    helper.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(signalsSeen.load(), 1);
    EXPECT_EQ(received, filler + bytes);
}

// The write calls of this thread that reached an open file, as the kernel
// counts them (syscw); nothing when the kernel keeps no such count.
std::optional<long> writeCallsSoFar() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    return std::nullopt;
}

TEST(WriteAll, GivesUpOnOtherErrorsInsteadOfRetrying) {
    if (!writeCallsSoFar()) GTEST_SKIP() << "/proc/thread-self/io has no count of write calls";
    // SIGPIPE is ignored here so that the broken pipe shows as EPIPE.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << std::strerror(errno);
    Pipe broken;
    broken.closeRead();
    Pipe readOnly;
    // A descriptor that is not open for writing fails before the kernel
    // counts the call, so there a retry would only show as a hang; the
    // broken pipe and the full device fail inside the file's write, where
    // every call is counted.
    const struct {
        const char* name;
        int fd;
        bool reachesTheFile;
        int error;
    } cases[] = {
        {"closed descriptor", -1, false, EBADF},
        {"reader gone", broken.writeEnd(), true, EPIPE},
        {"device full", full, true, ENOSPC},
        {"read-only descriptor", readOnly.readEnd(), false, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = writeCallsSoFar().value_or(0);
        EXPECT_EQ(writeAll(c.fd, pattern(10000)), c.error);
        const long calls = writeCallsSoFar().value_or(0) - before;
        EXPECT_EQ(calls, c.reachesTheFile ? 1 : 0) << "write calls made";
    }
    ::close(full);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace linkreport::report

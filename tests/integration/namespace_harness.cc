// SPDX-License-Identifier: MIT
#include "namespace_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

namespace linkreport::testing {

// Runs a setup script and then the binary in new namespaces, and turns what happened into a
// RunResult. The test process prepares arguments, memory files and a pipe, then forks a keeper,
// which enters the namespaces and forks the script and the binary in turn. The keeper sends one
// KeeperReport through the pipe when it finishes or fails, while the output itself travels through
// the memory files or the caller's descriptor. The test process closes its own copies of the write
// ends, runs the callback, waits for the keeper and only then reads the results.
std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    // A status of -1, which stands for a failed fork or waitpid, ends up here: its low seven bits
    // are all set, which means neither an exit nor a signal.
    return "wait status " + std::to_string(status);
}

namespace {

constexpr std::string_view searchPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";

// What the namespace keeper tells the test process at its end.
struct KeeperReport {
    // Setup is sent only when the script failed; Binary is sent however the binary ended. None is
    // what the test process assumes when no whole report arrives.
    enum Stage : int { None, Namespace, Setup, Binary } stage = None;
    // An errno for Namespace, a wait status for Setup and Binary.
    int value = 0;
};

// Argument and environment vectors built before fork, so that the children
// only read them.
class ArgumentVector {
public:
    // The pointers aim into texts_, so they are taken after the strings have reached their final
    // place. Moving the object keeps them valid, because a moved vector hands over its elements
    // without relocating them.
    explicit ArgumentVector(std::vector<std::string> texts) : texts_(std::move(texts)) {
        for (std::string& text : texts_)
            pointers_.push_back(text.data());
        // execve finds the end of the vector by this null pointer.
        pointers_.push_back(nullptr);
    }
    char* const* get() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

UniqueFd memoryFile(const char* name) {
    // Close-on-exec applies to this descriptor only; the copy that dup2 makes on 1 or 2 stays open
    // across exec.
    return UniqueFd(::memfd_create(name, MFD_CLOEXEC));
}

std::string readWhole(const UniqueFd& fd) {
    std::string bytes;
    if (!fd) return bytes;
    char buffer[65536];
    off_t offset = 0;
    while (true) {
        // Reads by explicit offset because the children share this file's position, which their
        // writes have left at the end.
        const ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return bytes;
}

// In a child after fork: writes all of `text` to `path`; false on failure.
bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel accepts an ID map only as a single write, so a short write counts as failure and
    // is not continued.
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return whole;
}

void sendReport(int fd, KeeperReport report) {
    // Only an interrupted write is retried. After any other failure the reader finds no report and
    // falls back to None.
    while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Points descriptor `target` at `fd`, or at /dev/null when `fd` is -1.
void redirect(int fd, int target) {
    if (fd < 0) {
        const int null = ::open("/dev/null", O_RDWR);
        // If `target` was closed, open may return that very number; it is then already in place
        // and closing it would undo the work.
        if (null >= 0 && null != target) {
            ::dup2(null, target);
            ::close(null);
        }
        return;
    }
    ::dup2(fd, target);
}

struct Prepared {
    ArgumentVector setupArguments;
    ArgumentVector binaryArguments;
    ArgumentVector environment;
    std::string uidMap;
    std::string gidMap;
    bool privileged;
    bool runSetup;
};

// The keeper: enters the namespaces, runs the script, then the binary, and
// cleans up after both. It only ever leaves through _exit.
[[noreturn]] void keep(Prepared& prepared, const RunSpec& spec, int reportFd, int outputFd,
                       int errorFd, int logFd) {
    // An ordinary user may not create a network namespace directly; the new user namespace grants
    // the capability for it.
    const int flags = prepared.privileged ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
    if (::unshare(flags) != 0) {
        sendReport(reportFd, {KeeperReport::Namespace, errno});
        ::_exit(1);
    }
    // The order matters: without privilege the kernel refuses a gid_map until setgroups has been
    // denied.
    if (!prepared.privileged && (!writeFile("/proc/self/setgroups", "deny") ||
                                 !writeFile("/proc/self/uid_map", prepared.uidMap) ||
                                 !writeFile("/proc/self/gid_map", prepared.gidMap))) {
        sendReport(reportFd, {KeeperReport::Namespace, errno});
        ::_exit(1);
    }
    // Orphans of the script (its background jobs) come back to the keeper,
    // which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    // Stays -1 when no script runs, which keeps the kill calls below from being made.
    pid_t setupGroup = -1;
    if (prepared.runSetup) {
        // The script leads a process group of its own, so one kill can reach the background jobs
        // it leaves in that group.
        const pid_t setup = ::fork();
        if (setup == 0) {
            ::setpgid(0, 0);
            redirect(-1, 0);
            redirect(logFd, 1);
            redirect(logFd, 2);
            // A background job holding the binary's standard output would keep a reader from
            // seeing end of file. Numbers up to 2 have just been redirected, and -1 means there is
            // no descriptor.
            if (outputFd > 2) ::close(outputFd);
            ::execve("/bin/sh", prepared.setupArguments.get(), prepared.environment.get());
            ::_exit(127);
        }
        setupGroup = setup;
        const int status = setup < 0 ? -1 : waitFor(setup);
        if (status != 0) {
            if (setupGroup > 0) ::kill(-setupGroup, SIGKILL);
            // Reaps until wait fails for a reason other than an interruption, normally because no
            // child is left.
            while (::wait(nullptr) > 0 || errno == EINTR) {
            }
            sendReport(reportFd, {KeeperReport::Setup, status});
            ::_exit(1);
        }
    }

    const pid_t binary = ::fork();
    if (binary == 0) {
        redirect(-1, 0);
        if (spec.output.kind == StandardOutput::Kind::Closed) {
            ::close(1);
        } else {
            redirect(outputFd, 1);
        }
        redirect(errorFd, 2);
        ::execve(prepared.binaryArguments.get()[0], prepared.binaryArguments.get(),
                 prepared.environment.get());
        ::_exit(127);
    }
    // Must come before the wait, so that the binary holds the last write end and a reader sees end
    // of file as soon as it exits.
    if (outputFd > 2) ::close(outputFd);
    const int status = binary < 0 ? -1 : waitFor(binary);
    // Without this, a job such as a long sleep would keep the loop below waiting for it.
    if (setupGroup > 0) ::kill(-setupGroup, SIGKILL);
    while (::wait(nullptr) > 0 || errno == EINTR) {
    }
    sendReport(reportFd, {KeeperReport::Binary, status});
    ::_exit(0);
}

}  // namespace

RunResult runInNamespace(RunSpec spec, const std::function<void()>& whileRunning) {
    RunResult result;

    std::vector<std::string> environment{std::string(searchPath)};
    environment.insert(environment.end(), spec.environment.begin(), spec.environment.end());
    std::vector<std::string> binaryArguments{LINKREPORT_BINARY};
    binaryArguments.insert(binaryArguments.end(), spec.arguments.begin(), spec.arguments.end());
    // For user 1000 the map reads "0 1000 1": root inside is user 1000 outside, for a range of one
    // ID. The maps are used only when the effective user is not root.
    Prepared prepared{
        .setupArguments = ArgumentVector({"/bin/sh", "-c", "set -e\n" + spec.setup}),
        .binaryArguments = ArgumentVector(std::move(binaryArguments)),
        .environment = ArgumentVector(std::move(environment)),
        .uidMap = "0 " + std::to_string(::getuid()) + " 1",
        .gidMap = "0 " + std::to_string(::getgid()) + " 1",
        .privileged = ::geteuid() == 0,
        .runSetup = !spec.setup.empty(),
    };

    UniqueFd captured;
    if (spec.output.kind == StandardOutput::Kind::Capture) captured = memoryFile("stdout");
    // -1 remains for Closed alone. `captured` stays empty unless the output is captured, and
    // result.output is then empty too.
    const int outputFd = spec.output.kind == StandardOutput::Kind::Capture ? captured.get()
                         : spec.output.kind == StandardOutput::Kind::Descriptor
                             ? spec.output.fd.get()
                             : -1;
    UniqueFd errors = memoryFile("stderr");
    UniqueFd log = memoryFile("setup");
    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        result.namespaceFailure = std::string("cannot make a pipe: ") + std::strerror(errno);
        return result;
    }
    UniqueFd reportRead(reportPipe[0]);
    UniqueFd reportWrite(reportPipe[1]);

    const pid_t keeper = ::fork();
    if (keeper == 0) {
        keep(prepared, spec, reportWrite.get(), outputFd, errors.get(), log.get());
    }
    // With this copy closed, the read below meets end of file instead of blocking if the keeper
    // dies without reporting.
    reportWrite.reset();
    // Has to precede whileRunning: a callback that reads to end of file would otherwise wait for
    // this process's own write end.
    spec.output.fd.reset();
    if (keeper < 0) {
        result.namespaceFailure = std::string("cannot fork: ") + std::strerror(errno);
        return result;
    }
    // Runs before the wait because the binary may be blocked on a full pipe that only this
    // callback empties.
    if (whileRunning) whileRunning();
    waitFor(keeper);

    KeeperReport report;
    if (::read(reportRead.get(), &report, sizeof report) != sizeof report) {
        report = {KeeperReport::None, 0};
    }
    switch (report.stage) {
        case KeeperReport::Namespace:
            result.namespaceFailure =
                std::string("cannot create a network namespace: ") + std::strerror(report.value);
            break;
        case KeeperReport::Setup:
            result.setupFailure = describeWaitStatus(report.value) + ":\n" + readWhole(log);
            break;
        case KeeperReport::Binary:
            result.waitStatus = report.value;
            break;
        // Recorded as a setup failure so that LINKREPORT_REQUIRE_BINARY_RAN fails the test; a
        // namespace failure would merely skip it.
        case KeeperReport::None:
            result.setupFailure = "the namespace keeper ended without a report";
            break;
    }
    result.output = readWhole(captured);
    result.errors = readWhole(errors);
    return result;
}

}  // namespace linkreport::testing

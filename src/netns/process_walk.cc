// SPDX-License-Identifier: MIT
// A process's facts are read through its /proc/PID directory, held open, so
// that once it exits they fail rather than reach a new process of its PID.

#include "netns/process_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netns/files.h"

namespace linkreport::netns {

namespace {

// The kernel keeps a command name to 15 bytes and writes it in one read; a
// longer file is not the kernel's, and is not read.
constexpr std::size_t commLimit = 256;

// NUMBER/ns/net, or any NUMBER/REST, without a heap allocation.
class NumberedPath {
public:
    NumberedPath(int number, std::string_view rest) {
        char* end = std::to_chars(text_.begin(), text_.end() - rest.size() - 1, number).ptr;
        end = std::copy(rest.begin(), rest.end(), end);
        *end = '\0';
    }
    const char* text() const { return text_.data(); }

private:
    std::array<char, 32> text_{};
};

// One process: what it is found in, and why its scans may have stopped.
class ProcessScan {
public:
    ProcessScan(int directory, pid_t pid, const NamespaceId& own)
        : directory_(directory), pid_(pid), spaces_{own} {}

    // Threads other than the leader, which may each have entered a
    // namespace of their own.
    void scanThreads(NamespaceCensus& census) {
        // A task directory links to itself, its parent and each thread:
        // with one thread there is nothing more to look at.
        struct stat status {};
        if (::fstatat(directory_, "task", &status, 0) != 0) {
            failed(errno);
            return;
        }
        if (status.st_nlink <= 3) {
            return;
        }
        base::DirectoryEntries tasks(directory_, "task");
        while (const auto name = tasks.next()) {
            const auto tid = files::numberOf(*name);
            if (!tid || *tid == pid_) {
                continue;
            }
            if (::fstatat(tasks.fd(), NumberedPath(*tid, "/ns/net").text(), &status, 0) != 0) {
                failed(errno);
                continue;
            }
            add(census, files::idOf(status), NamespaceSource::Kind::thread, *tid);
        }
        failed(tasks.error());
    }

    // Descriptors open on a network namespace: their link reads
    // "net:[INODE]", and stat of what they lead to confirms it, as a file
    // of the device that holds the process's own namespace.
    // With `copySockets`, a socket's own namespace too, which nothing else
    // may show: the socket is copied into this process and asked.
    void scanDescriptors(NamespaceCensus& census, bool copySockets) {
        base::DirectoryEntries descriptors(directory_, "fd");
        constexpr std::string_view prefix = "net:[";
        std::array<char, 64> link{};
        while (const auto name = descriptors.next()) {
            const auto number = files::numberOf(*name);
            if (!number) {
                continue;
            }
            const NumberedPath entry(*number, "");
            const ssize_t length =
                ::readlinkat(descriptors.fd(), entry.text(), link.data(), link.size());
            if (length < 0) {
                failed(errno);
                continue;
            }
            const std::string_view target(link.data(), static_cast<std::size_t>(length));
            if (copySockets && target.starts_with("socket:[")) {
                scanSocket(census, *number);
                continue;
            }
            if (!target.starts_with(prefix) || !target.ends_with(']')) {
                continue;
            }
            std::uint64_t inode = 0;
            const std::string_view digits =
                target.substr(prefix.size(), target.size() - prefix.size() - 1);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ptr !=
                digits.data() + digits.size()) {
                continue;
            }
            struct stat status {};
            if (::fstatat(descriptors.fd(), entry.text(), &status, 0) != 0) {
                failed(errno);
                continue;
            }
            const NamespaceId id = files::idOf(status);
            if (id.inode == inode && id.device == spaces_.front().device) {
                add(census, id, NamespaceSource::Kind::descriptor, *number);
            }
        }
        failed(descriptors.error());
    }

    const std::vector<NamespaceId>& spaces() const { return spaces_; }
    int error() const { return error_; }

private:
    // A namespace held only by a socket shows nowhere in /proc.
    void scanSocket(NamespaceCensus& census, int number) {
        if (!pidfd_ && pidfdError_ == 0) {
            base::Opened process = files::openProcess(pid_);
            pidfd_ = std::move(process.fd);
            pidfdError_ = process.error;
            // The directory still reads only while its process lives, so a
            // pidfd opened meanwhile is of that process, not a new one.
            struct stat status {};
            if (pidfd_ && ::fstatat(directory_, "ns/net", &status, 0) != 0) {
                pidfdError_ = ESRCH;
                pidfd_ = UniqueFd();
            }
        }
        const auto notCopied = [&census](int error) {
            if (!files::vanished(error) && error != EBADF) {
                census.count(&Uninspected::sockets, error);
            }
        };
        if (!pidfd_) {
            notCopied(pidfdError_);
            return;
        }
        const base::Opened space = files::socketNamespace(pidfd_.get(), number);
        if (!space.fd) {
            notCopied(space.error);
            return;
        }
        if (const auto id = files::networkNamespaceOf(space.fd)) {
            add(census, *id, NamespaceSource::Kind::socket, number);
        }
    }

    void add(NamespaceCensus& census, const NamespaceId& id, NamespaceSource::Kind kind,
             int number) {
        if (std::find(spaces_.begin(), spaces_.end(), id) != spaces_.end()) {
            return;
        }
        spaces_.push_back(id);
        census.addSource(id, NamespaceSource{kind, pid_, number, {}, std::nullopt});
    }

    // The first failure that is not a thread or descriptor gone meanwhile.
    void failed(int error) {
        if (error_ == 0 && !files::vanished(error)) {
            error_ = error;
        }
    }

    int directory_;
    pid_t pid_;
    UniqueFd pidfd_;
    int pidfdError_ = 0;
    std::vector<NamespaceId> spaces_;
    int error_ = 0;
};

// This process's own pid in the /proc walked, where it is there.
std::optional<pid_t> ownPid(int procDirectory) {
    std::array<char, 16> link{};
    const ssize_t length = ::readlinkat(procDirectory, "self", link.data(), link.size());
    if (length <= 0) {
        return std::nullopt;
    }
    return files::numberOf(std::string_view(link.data(), static_cast<std::size_t>(length)));
}

// `mounts` reads the mount namespace of each process, unless it is null;
// with `copySockets`, the namespaces of its sockets are asked too.
void inspect(int procDirectory, pid_t pid, NamespaceCensus& census, MountNamespaces* mounts,
             bool copySockets, const ProcessVisitor& visit) {
    const base::Opened directory =
        base::openAt(procDirectory, NumberedPath(pid, "").text(), O_PATH | O_DIRECTORY);
    const auto uninspected = [&census](int error) {
        if (!files::vanished(error)) {
            census.count(&Uninspected::processes, error);
        }
    };
    if (!directory.fd) {
        uninspected(directory.error);
        return;
    }
    struct stat status {};
    if (::fstatat(directory.fd.get(), "ns/net", &status, 0) != 0) {
        uninspected(errno);
        return;
    }
    const NamespaceId space = files::idOf(status);
    // A name is read only where a header could show it: for a process
    // among the lowest of a namespace it is in, as far as the walk, in
    // ascending PID order, has come.
    std::string comm;
    bool named = false;
    const auto readName = [&]() {
        const base::Opened file = base::openAt(directory.fd.get(), "comm", O_RDONLY);
        const int error = file.fd ? base::readAtMost(file.fd, commLimit, commLimit,
                                                     base::ReadEnd::whenAReadLeavesRoom, comm)
                                  : file.error;
        if (error != 0) {
            uninspected(error);
            return false;
        }
        if (comm.ends_with('\n')) {
            comm.pop_back();
        }
        named = true;
        return true;
    };
    if (census.needsName(std::span(&space, 1), pid) && !readName()) {
        return;
    }
    census.addSource(space,
                     NamespaceSource{NamespaceSource::Kind::process, pid, 0, {}, std::nullopt});
    if (visit) {
        visit(directory.fd.get(), pid, space);
    }
    if (mounts != nullptr) {
        mounts->readOf(directory.fd.get(), pid);
    }
    ProcessScan scan(directory.fd.get(), pid, space);
    scan.scanThreads(census);
    scan.scanDescriptors(census, copySockets);
    if (scan.error() != 0) {
        census.count(&Uninspected::scans, scan.error());
    }
    if (!named && census.needsName(scan.spaces(), pid) && !readName()) {
        return;
    }
    census.addProcess(pid, comm, scan.spaces());
}

}  // namespace

void walkProcesses(const std::string& procRoot, NamespaceCensus& census, MountNamespaces& mounts,
                   const ProcessVisitor& visit) {
    base::DirectoryEntries proc(AT_FDCWD, procRoot.c_str());
    // This process first: its reading thread will enter other namespaces and
    // hold their descriptors, so it is not looked at again (0: not in /proc).
    const pid_t self = proc.fd() >= 0 ? ownPid(proc.fd()).value_or(0) : 0;
    if (self > 0) {
        inspect(proc.fd(), self, census, nullptr, false, visit);
    }
    mounts.readOwn();
    // Only root may copy the descriptors of every process.
    const bool copySockets = ::geteuid() == 0;
    while (const auto name = proc.next()) {
        if (const auto pid = files::numberOf(*name); pid && *pid > 0 && *pid != self) {
            inspect(proc.fd(), *pid, census, &mounts, copySockets, visit);
        }
    }
    if (proc.error() != 0) {
        census.fail(proc.error());
    }
}

}  // namespace linkreport::netns

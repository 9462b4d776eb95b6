// SPDX-License-Identifier: MIT
// A process's facts are read through its /proc/PID directory, held open, so
// that once it exits they fail rather than reach a new process of its PID.

#include "netns/process_walk.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "netns/namespace_files.h"
#include "netns/socket_copies.h"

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

// The INODE of a link that reads PREFIX INODE ].
std::optional<std::uint64_t> inodeIn(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix) || !target.ends_with(']')) {
        return std::nullopt;
    }
    std::uint64_t inode = 0;
    const std::string_view digits = target.substr(prefix.size(), target.size() - prefix.size() - 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ptr !=
        digits.data() + digits.size()) {
        return std::nullopt;
    }
    return inode;
}

// How many sockets of a process not yet asked are asked together.
constexpr std::size_t socketsAskedTogether = 256;

// The namespaces of the sockets of one walk, by socket inode. A socket's
// namespace is fixed when it is made and its inode is not reused while it
// lives, so the first holder whose copy succeeds answers for every other;
// a copy that failed counts only if no holder's copy succeeds.
class SocketNamespaces {
public:
    std::optional<NamespaceId> find(std::uint64_t inode) const {
        if (slots_.empty() || inode == 0 || inode > UINT32_MAX) {
            return std::nullopt;
        }
        for (std::size_t i = slotOf(inode);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].inode == inode) {
                return spaces_[slots_[i].space];
            }
            if (slots_[i].inode == 0) {
                return std::nullopt;
            }
        }
    }

    void resolved(std::uint64_t inode, const NamespaceId& id) {
        // The kernel numbers sockets from 1 in 32 bits (get_next_ino); any
        // other is copied at each holder.
        if (inode == 0 || inode > UINT32_MAX) {
            return;
        }
        const auto [space, added] = indexes_.try_emplace(id, spaces_.size());
        if (added) {
            spaces_.push_back(id);
        }
        if ((used_ + 1) * 4 > slots_.size() * 3) {
            grow();
        }
        place(Slot{static_cast<std::uint32_t>(inode), space->second});
        ++used_;
    }

    void failed(std::uint64_t inode, int error) { failures_.emplace_back(inode, error); }

    SocketCopier& copier() { return copier_; }

    // Whether one more namespace may be held, each costing a descriptor of
    // this process until the report is written.
    bool roomToHold() {
        if (held_ == 0) {
            rlimit limit{};
            holdLimit_ = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur / 8 : 16;
        }
        if (held_ >= holdLimit_) return false;
        ++held_;
        return true;
    }

    // Each failed copy of a socket that no copy resolved, by reason.
    void countUnresolved(NamespaceCensus& census) const {
        for (const auto& [inode, error] : failures_) {
            if (!find(inode)) {
                census.count(&Uninspected::sockets, error);
            }
        }
    }

private:
    // Eight bytes a socket, not a node of a map: a host may hold many.
    struct Slot {
        std::uint32_t inode = 0;
        std::uint32_t space = 0;
    };

    std::size_t slotOf(std::uint64_t inode) const {
        return static_cast<std::size_t>((inode * 0x9E3779B97F4A7C15U) >> 32U) & (slots_.size() - 1);
    }

    void place(Slot slot) {
        std::size_t i = slotOf(slot.inode);
        while (slots_[i].inode != 0) {
            i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = slot;
    }

    void grow() {
        const std::vector<Slot> old =
            std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 1024 : slots_.size() * 2));
        for (const Slot& slot : old) {
            if (slot.inode != 0) {
                place(slot);
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::vector<NamespaceId> spaces_;
    std::map<NamespaceId, std::uint32_t> indexes_;
    std::vector<std::pair<std::uint64_t, int>> failures_;
    SocketCopier copier_;
    std::size_t held_ = 0;
    std::size_t holdLimit_ = 0;
};

// One process: what it is found in, and why its scans may have stopped.
class ProcessScan {
public:
    ProcessScan(const std::string& procRoot, int directory, pid_t pid, const NamespaceId& own)
        : procRoot_(procRoot), directory_(directory), pid_(pid), spaces_{own} {}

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

    // Descriptors open on a network namespace, each known by the device and
    // inode of what it is. With `sockets`, a socket's own namespace too,
    // which nothing else may show: the sockets not yet asked go to the
    // copier a few at a time, so that the memory held does not grow with a
    // process's sockets.
    void scanDescriptors(NamespaceCensus& census, SocketNamespaces* sockets) {
        base::DirectoryEntries descriptors(directory_, "fd");
        std::array<char, 64> link{};
        std::vector<SocketRequest> unasked;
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
            const auto socket = sockets != nullptr ? inodeIn(target, "socket:[") : std::nullopt;
            if (!socket) {
                scanNamespaceDescriptor(census, descriptors.fd(), entry, *number, target);
                continue;
            }
            if (const auto known = sockets->find(*socket)) {
                add(census, *known, NamespaceSource::Kind::socket, *number);
                continue;
            }
            unasked.push_back(SocketRequest{*number, *socket});
            if (unasked.size() == socketsAskedTogether) {
                askSockets(census, *sockets, unasked);
                unasked.clear();
            }
        }
        failed(descriptors.error());
        if (!unasked.empty()) {
            askSockets(census, *sockets, unasked);
        }
    }

    const std::vector<NamespaceId>& spaces() const { return spaces_; }
    int error() const { return error_; }

private:
    // One opened through /proc reads "net:[INODE]", one opened through a
    // mount point reads as that path (and "/" once unmounted). What a link
    // shows may be swapped before it is looked at, so only the kernel's
    // cached identity of it is read, which asks no file system.
    void scanNamespaceDescriptor(NamespaceCensus& census, int fds, const NumberedPath& entry,
                                 int number, std::string_view target) {
        const auto inode = inodeIn(target, "net:[");
        if (!inode && !target.starts_with('/')) {
            return;
        }
        const auto seen = files::cachedIdAt(fds, entry.text(), true);
        if (const int* error = std::get_if<int>(&seen)) {
            failed(*error);
            return;
        }
        const NamespaceId id = std::get<NamespaceId>(seen);
        if (id.device != spaces_.front().device || (inode && id.inode != *inode)) {
            return;
        }
        // A path names no type: one of a namespace not known yet is asked
        // (NS_GET_NSTYPE) whether it is a network namespace.
        if (inode || census.knows(id) || isNetworkNamespace(fds, entry, id)) {
            add(census, id, NamespaceSource::Kind::descriptor, number);
        }
    }

    // Whether descriptor `entry` of `fds`, of the nsfs identity `id`, is open
    // on a network namespace: looked at O_PATH, checked to be `id` still, and
    // only then opened for real and asked.
    bool isNetworkNamespace(int fds, const NumberedPath& entry, const NamespaceId& id) const {
        const base::Opened looked = base::openAt(fds, entry.text(), O_PATH);
        if (!looked.fd) return false;
        const auto seen = files::cachedIdAt(looked.fd.get(), "", false);
        if (!std::holds_alternative<NamespaceId>(seen) || !(std::get<NamespaceId>(seen) == id)) {
            return false;
        }
        const base::Opened opened = files::reopen(procRoot_, looked.fd);
        return opened.fd && files::networkNamespaceOf(opened.fd) == id;
    }

    // A namespace held only by a socket shows nowhere in /proc. Each socket
    // is asked by its lowest descriptor here, and by the next where that one
    // was another file by the time it was copied.
    void askSockets(NamespaceCensus& census, SocketNamespaces& sockets,
                    std::vector<SocketRequest>& unasked) {
        std::sort(unasked.begin(), unasked.end(),
                  [](const SocketRequest& a, const SocketRequest& b) {
                      return a.inode != b.inode ? a.inode < b.inode : a.number < b.number;
                  });
        const auto notCopied = [&sockets](std::uint64_t inode, int error) {
            if (!files::vanished(error) && error != EBADF) {
                sockets.failed(inode, error);
            }
        };
        base::Opened process = files::openProcess(pid_);
        // The directory still reads only while its process lives, so a
        // pidfd opened meanwhile is of that process, not a new one.
        struct stat status {};
        if (process.fd && ::fstatat(directory_, "ns/net", &status, 0) != 0) {
            process = {UniqueFd(), ESRCH};
        }
        // Where each socket's next descriptor to ask is in `unasked`.
        std::vector<std::size_t> next;
        for (std::size_t i = 0; i < unasked.size(); ++i) {
            if (i == 0 || unasked[i].inode != unasked[i - 1].inode) next.push_back(i);
        }
        while (!next.empty()) {
            std::vector<SocketRequest> asked;
            asked.reserve(next.size());
            for (const std::size_t i : next)
                asked.push_back(unasked[i]);
            if (!process.fd) {
                for (const SocketRequest& request : asked)
                    notCopied(request.inode, process.error);
                return;
            }
            std::vector<SocketAnswer> answers = sockets.copier().namespacesOf(process.fd, asked);
            std::vector<std::size_t> again;
            for (std::size_t k = 0; k < answers.size(); ++k) {
                const std::size_t i = next[k];
                if (answers[k].error == EBADF && i + 1 < unasked.size() &&
                    unasked[i + 1].inode == unasked[i].inode) {
                    again.push_back(i + 1);
                    continue;
                }
                resolve(census, sockets, asked[k], answers[k], notCopied);
            }
            next = std::move(again);
        }
    }

    template <typename NotCopied>
    void resolve(NamespaceCensus& census, SocketNamespaces& sockets, const SocketRequest& request,
                 SocketAnswer& answer, const NotCopied& notCopied) {
        if (answer.error != 0) {
            notCopied(request.inode, answer.error);
            return;
        }
        sockets.resolved(request.inode, answer.space);
        std::shared_ptr<const UniqueFd> held;
        // Held only where nothing else shows the namespace yet.
        if (answer.held && !census.reachable(answer.space)) {
            if (!sockets.roomToHold()) {
                sockets.failed(request.inode, EMFILE);
                return;
            }
            held = std::make_shared<const UniqueFd>(std::move(answer.held));
        }
        add(census, answer.space, NamespaceSource::Kind::socket, request.number, std::move(held));
    }

    void add(NamespaceCensus& census, const NamespaceId& id, NamespaceSource::Kind kind, int number,
             std::shared_ptr<const UniqueFd> held = {}) {
        if (std::find(spaces_.begin(), spaces_.end(), id) != spaces_.end()) {
            return;
        }
        spaces_.push_back(id);
        census.addSource(id,
                         NamespaceSource{kind, pid_, number, {}, std::nullopt, std::move(held)});
    }

    // The first failure that is not a thread or descriptor gone meanwhile.
    void failed(int error) {
        if (error_ == 0 && !files::vanished(error)) {
            error_ = error;
        }
    }

    const std::string& procRoot_;
    int directory_;
    pid_t pid_;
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

// `mounts` reads the mount namespace of each process, and `sockets` the
// namespaces of its sockets, unless null.
void inspect(const std::string& procRoot, int procDirectory, pid_t pid, NamespaceCensus& census,
             MountNamespaces* mounts, SocketNamespaces* sockets, const ProcessVisitor& visit) {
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
    census.addSource(
        space, NamespaceSource{NamespaceSource::Kind::process, pid, 0, {}, std::nullopt, nullptr});
    if (visit) {
        visit(directory.fd.get(), pid, space);
    }
    if (mounts != nullptr) {
        mounts->readOf(directory.fd.get(), pid);
    }
    ProcessScan scan(procRoot, directory.fd.get(), pid, space);
    scan.scanThreads(census);
    scan.scanDescriptors(census, sockets);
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
        inspect(procRoot, proc.fd(), self, census, nullptr, nullptr, visit);
    }
    mounts.readOwn();
    // Only root may copy the descriptors of every process.
    SocketNamespaces sockets;
    SocketNamespaces* const copied = ::geteuid() == 0 ? &sockets : nullptr;
    // The copiers' helpers hold copies of others' sockets, and are not the
    // host's; a helper that still runs keeps its pid.
    const std::vector<pid_t> helpers = helpersStillRunning();
    const auto ours = [&](pid_t pid) {
        return pid == self || pid == sockets.copier().helper() ||
               std::find(helpers.begin(), helpers.end(), pid) != helpers.end();
    };
    while (const auto name = proc.next()) {
        if (const auto pid = files::numberOf(*name); pid && *pid > 0 && !ours(*pid)) {
            inspect(procRoot, proc.fd(), *pid, census, &mounts, copied, visit);
        }
    }
    sockets.countUnresolved(census);
    if (proc.error() != 0) {
        census.fail(proc.error());
    }
}

}  // namespace linkreport::netns

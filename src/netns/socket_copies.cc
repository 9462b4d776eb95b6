// SPDX-License-Identifier: MIT
// The helper is forked while the reading thread runs, so it makes system
// calls only: no allocation, no stdio, and it leaves by _exit.

#include "netns/socket_copies.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "netns/namespace_files.h"

namespace linkreport::netns {

namespace {

// Requests go in messages of at most this many, each with one namespace
// descriptor at most in the answer.
constexpr std::size_t batch = 64;
// Helpers of earlier runs still running (one stuck closing a copy, say)
// beyond which no more are started: each holds a process and its copies.
constexpr std::size_t abandonedLimit = 4;

struct WireRequest {
    std::int32_t number = 0;
    std::uint32_t unused = 0;
    std::uint64_t inode = 0;
};

struct WireAnswer {
    std::int32_t error = 0;
    std::uint32_t held = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

template <typename Entry>
struct Message {
    std::uint32_t count = 0;
    std::uint32_t unused = 0;
    std::array<Entry, batch> entries{};

    std::size_t size() const { return offsetof(Message, entries) + count * sizeof(Entry); }
};

using RequestMessage = Message<WireRequest>;
using AnswerMessage = Message<WireAnswer>;

union Control {
    cmsghdr header;
    std::array<char, CMSG_SPACE(sizeof(int) * batch)> space;
};

// Sends `bytes` with `fds` passed along: 0 or an errno.
int sendWith(int channel, const void* bytes, std::size_t size, const int* fds, std::size_t count) {
    iovec io{const_cast<void*>(bytes), size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    Control control{};
    if (count > 0) {
        message.msg_control = control.space.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
    }
    while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Receives one message into `bytes` and up to `room` descriptors into `fds`:
// its size (0 at the end), or -1 with errno set. A message that did not fit
// is refused whole, its descriptors closed.
ssize_t receiveWith(int channel, void* bytes, std::size_t size, int* fds, std::size_t room,
                    std::size_t& count) {
    iovec io{bytes, size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    Control control{};
    message.msg_control = control.space.data();
    message.msg_controllen = sizeof control.space;
    ssize_t got = 0;
    while ((got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0) {
        if (errno != EINTR) return -1;
    }
    count = 0;
    bool fits = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (count < room) {
                fds[count++] = fd;
            } else {
                fits = false;
                ::close(fd);
            }
        }
    }
    if (!fits) {
        for (std::size_t i = 0; i < count; ++i)
            ::close(fds[i]);
        count = 0;
        errno = EMSGSIZE;
        return -1;
    }
    return got;
}

// The namespaces the helper has sent already; past its room, each is sent
// again, which costs the receiver a close.
class Told {
public:
    bool add(std::uint64_t device, std::uint64_t inode) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (told_[i].first == device && told_[i].second == inode) return false;
        }
        if (count_ < told_.size()) told_[count_++] = {device, inode};
        return true;
    }

private:
    std::array<std::pair<std::uint64_t, std::uint64_t>, 256> told_{};
    std::size_t count_ = 0;
};

// In the helper: copies descriptor `number` of `pidfd` and answers with the
// namespace of the socket it must be. Nothing but a socket of that inode is
// asked anything (a FUSE file answers even fstat through its daemon). A
// copy is never closed here: one that is not the socket, or that lingers on
// close, loses its close-on-exec flag, which the helper's end reads.
void answer(int pidfd, const WireRequest& request, WireAnswer& out, int& held, int& highest) {
    held = -1;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is variadic.
    const long copied = ::syscall(SYS_pidfd_getfd, pidfd, request.number, 0U);
    if (copied < 0) {
        out.error = errno;
        return;
    }
    const int copy = static_cast<int>(copied);
    highest = std::max(highest, copy);
    int type = 0;
    socklen_t length = sizeof type;
    struct stat status {};
    if (::getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        ::fstat(copy, &status) != 0 || status.st_ino != request.inode) {
        (void)::fcntl(copy, F_SETFD, 0);
        out.error = EBADF;
        return;
    }
    linger lingering{};
    length = sizeof lingering;
    if (::getsockopt(copy, SOL_SOCKET, SO_LINGER, &lingering, &length) != 0 ||
        lingering.l_onoff != 0) {
        (void)::fcntl(copy, F_SETFD, 0);
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is variadic.
    const int space = ::ioctl(copy, SIOCGSKNS);
    if (space < 0) {
        out.error = errno;
        return;
    }
    if (::fstat(space, &status) != 0) {
        out.error = errno;
        ::close(space);
        return;
    }
    out.device = static_cast<std::uint64_t>(status.st_dev);
    out.inode = static_cast<std::uint64_t>(status.st_ino);
    held = space;
}

[[noreturn]] void serve(int channel) {
    // Nothing of the program's stays open here, its standard output least
    // of all: a reader of it would wait for this process too.
    if (channel > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(channel - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(channel + 1), ~0U, 0U);
    ::prctl(PR_SET_NAME, "linkreport-copy");
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const pid_t self = ::getpid();
    if (sendWith(channel, &self, sizeof self, nullptr, 0) != 0) ::_exit(1);
    Told told;
    int highest = channel;
    RequestMessage request;
    AnswerMessage reply;
    std::array<int, batch> spaces{};
    while (true) {
        int pidfd = -1;
        std::size_t fds = 0;
        const ssize_t got = receiveWith(channel, &request, sizeof request, &pidfd, 1, fds);
        if (got <= 0) break;
        const bool whole =
            fds == 1 && static_cast<std::size_t>(got) >= offsetof(RequestMessage, entries) &&
            request.count <= batch && request.size() == static_cast<std::size_t>(got);
        reply.count = whole ? request.count : 0;
        std::size_t sent = 0;
        for (std::size_t i = 0; i < reply.count; ++i) {
            reply.entries[i] = WireAnswer{};
            int space = -1;
            answer(pidfd, request.entries[i], reply.entries[i], space, highest);
            if (space < 0) continue;
            if (told.add(reply.entries[i].device, reply.entries[i].inode)) {
                reply.entries[i].held = 1;
                spaces[sent++] = space;
            } else {
                ::close(space);
            }
        }
        const int error = sendWith(channel, &reply, reply.size(), spaces.data(), sent);
        for (std::size_t i = 0; i < sent; ++i)
            ::close(spaces[i]);
        if (fds == 1) ::close(pidfd);
        if (error != 0) break;
    }
    // The checked sockets that do not linger go first, so that a close that
    // blocks holds as little as it can; _exit closes the rest.
    for (int fd = 0; fd <= highest; ++fd) {
        if (fd != channel && ::fcntl(fd, F_GETFD) == FD_CLOEXEC) ::close(fd);
    }
    ::_exit(0);
}

// Helpers of earlier copiers, by pidfd and pid, while they run.
std::vector<std::pair<UniqueFd, pid_t>>& abandoned() {
    static std::vector<std::pair<UniqueFd, pid_t>> helpers;
    std::erase_if(helpers, [](const auto& helper) {
        pollfd ended{helper.first.get(), POLLIN, 0};
        if (::poll(&ended, 1, 0) == 0) return false;
        // Where this process is the reaper of its PID namespace (pid 1 of a
        // container), the helper is its child once orphaned: no zombie stays.
        (void)::waitpid(helper.second, nullptr, WNOHANG);
        return true;
    });
    return helpers;
}

}  // namespace

SocketCopier::~SocketCopier() {
    abandon();
}

std::vector<pid_t> helpersStillRunning() {
    std::vector<pid_t> pids;
    for (const auto& helper : abandoned())
        pids.push_back(helper.second);
    return pids;
}

void SocketCopier::abandon() {
    if (!channel_) return;
    // The helper ends once the channel does, and is never waited for.
    if (base::Opened process = files::openProcess(helper_); process.fd) {
        abandoned().emplace_back(std::move(process.fd), helper_);
    }
    channel_ = UniqueFd();
    helper_ = 0;
}

int SocketCopier::start() {
    if (abandoned().size() >= abandonedLimit) return EBUSY;
    std::array<int, 2> pair{};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0) return errno;
    UniqueFd mine(pair[0]);
    UniqueFd theirs(pair[1]);
    // Forked twice, so that the helper is nobody's child here: its end is
    // never waited for, and leaves no zombie.
    const pid_t middle = ::fork();
    if (middle < 0) return errno;
    if (middle == 0) {
        if (::fork() == 0) serve(theirs.get());
        ::_exit(0);
    }
    theirs = UniqueFd();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t helper = 0;
    std::size_t fds = 0;
    const ssize_t got = receiveWith(mine.get(), &helper, sizeof helper, nullptr, 0, fds);
    if (got != static_cast<ssize_t>(sizeof helper) || helper <= 0) return got < 0 ? errno : ECHILD;
    channel_ = std::move(mine);
    helper_ = helper;
    return 0;
}

int SocketCopier::exchange(const UniqueFd& pidfd, std::span<const SocketRequest> requests,
                           std::vector<SocketAnswer>& answers) {
    RequestMessage request;
    request.count = static_cast<std::uint32_t>(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        request.entries[i].number = requests[i].number;
        request.entries[i].inode = requests[i].inode;
    }
    const int fd = pidfd.get();
    if (const int error = sendWith(channel_.get(), &request, request.size(), &fd, 1); error != 0)
        return error;
    AnswerMessage reply;
    std::array<int, batch> held{};
    std::size_t count = 0;
    const ssize_t got =
        receiveWith(channel_.get(), &reply, sizeof reply, held.data(), held.size(), count);
    if (got <= 0) return got < 0 ? errno : ECONNRESET;
    std::vector<UniqueFd> spaces;
    for (std::size_t i = 0; i < count; ++i)
        spaces.emplace_back(held[i]);
    if (reply.count != requests.size() || reply.size() != static_cast<std::size_t>(got))
        return EPROTO;
    std::size_t next = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const WireAnswer& wire = reply.entries[i];
        SocketAnswer& out = answers.emplace_back();
        out.error = wire.error;
        out.space = NamespaceId{wire.device, wire.inode};
        if (wire.held == 0) continue;
        if (next == spaces.size()) return EPROTO;
        out.held = std::move(spaces[next++]);
        if (files::networkNamespaceOf(out.held) != out.space) {
            out.held = UniqueFd();
            out.error = EPROTO;
        }
    }
    return 0;
}

std::vector<SocketAnswer> SocketCopier::namespacesOf(const UniqueFd& pidfd,
                                                     std::span<const SocketRequest> requests) {
    std::vector<SocketAnswer> answers;
    answers.reserve(requests.size());
    while (answers.size() < requests.size()) {
        const std::size_t from = answers.size();
        const auto part = requests.subspan(from, std::min(batch, requests.size() - from));
        int error = startError_;
        if (error == 0 && !channel_) error = startError_ = start();
        if (error == 0) error = exchange(pidfd, part, answers);
        const bool full =
            std::any_of(answers.begin() + static_cast<std::ptrdiff_t>(from), answers.end(),
                        [](const SocketAnswer& a) { return a.error == EMFILE; });
        if (error == 0 && !full) continue;
        // A helper whose table is full, or gone, gives way to a new one,
        // once for these requests.
        abandon();
        answers.resize(from);
        if (error == 0) error = startError_ = start();
        if (error == 0) error = exchange(pidfd, part, answers);
        if (error != 0) {
            answers.resize(from);
            for (std::size_t i = 0; i < part.size(); ++i)
                answers.emplace_back().error = error;
        }
    }
    return answers;
}

}  // namespace linkreport::netns

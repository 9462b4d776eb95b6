// SPDX-License-Identifier: MIT
// The seam between the exchange and the system calls it makes. The program
// uses systemSocketCalls(); tests substitute a scripted kernel.
#pragma once

#include <sys/socket.h>

#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <span>

namespace linkreport::rtnetlink {

// Each call returns what the system call returns on success, or the negated
// error number on failure (-EAGAIN, say). None of them touches errno's value
// as seen by the caller.
class SocketCalls {
public:
    SocketCalls() = default;
    SocketCalls(const SocketCalls&) = delete;
    SocketCalls& operator=(const SocketCalls&) = delete;
    virtual ~SocketCalls() = default;

    virtual int openSocket(int domain, int type, int protocol) = 0;
    virtual long sendTo(int fd, std::span<const std::uint8_t> bytes,
                        const sockaddr_nl& destination) = 0;
    // recvfrom with `flags`; `sender` and `senderLength` are filled as
    // recvfrom fills them. With MSG_TRUNC the result is the datagram's whole
    // length, which exceeds the buffer's size when the rest was lost.
    virtual long receiveFrom(int fd, std::span<std::uint8_t> buffer, int flags,
                             sockaddr_storage& sender, socklen_t& senderLength) = 0;
    virtual int socketName(int fd, sockaddr_storage& address, socklen_t& length) = 0;
    // Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or `timeout`
    // has passed. Returns a positive value when ready, 0 on time-out.
    virtual int waitReady(int fd, short events, std::chrono::nanoseconds timeout) = 0;
    virtual void closeSocket(int fd) = 0;
    // The clock that deadlines are measured on.
    virtual std::chrono::steady_clock::time_point now() = 0;
};

// The real system calls and the monotonic clock.
SocketCalls& systemSocketCalls();

}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
// What the floor programs share: the receive buffer size linkreport uses
// (the kernel sizes its dump datagrams from it), the netlink header size,
// and a route socket that is closed on every path.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <cstddef>

inline constexpr std::size_t bufferSize = 65536;
inline constexpr std::size_t headerSize = 16;

class Socket {
public:
    // The kernel binds it to a port id of its choosing on the first send.
    explicit Socket(int flags = 0)
        : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, NETLINK_ROUTE)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

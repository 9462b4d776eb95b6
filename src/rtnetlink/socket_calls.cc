// SPDX-License-Identifier: MIT
#include "rtnetlink/socket_calls.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <type_traits>

namespace linkreport::rtnetlink {
namespace {

// Runs one system call and turns its -1 into the negated errno, leaving the
// caller's errno as it found it.
template <typename Call>
auto preservingErrno(Call call) {
    const int saved = errno;
    auto result = call();
    if (result < 0) result = -errno;
    errno = saved;
    return result;
}

// The sockets API passes every address family through sockaddr*, so the
// address structures it fills or reads are cast here and nowhere else.
template <typename Address>
auto* asSockaddr(Address& address) {
    static_assert(std::is_same_v<std::remove_const_t<Address>, sockaddr_nl> ||
                  std::is_same_v<std::remove_const_t<Address>, sockaddr_storage>);
    using Target = std::conditional_t<std::is_const_v<Address>, const sockaddr, sockaddr>;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the API's own address cast
    return reinterpret_cast<Target*>(&address);
}

class SystemSocketCalls final : public SocketCalls {
public:
    int openSocket(int domain, int type, int protocol) override {
        return preservingErrno([&] { return ::socket(domain, type, protocol); });
    }

    long sendTo(int fd, std::span<const std::uint8_t> bytes,
                const sockaddr_nl& destination) override {
        return preservingErrno([&] {
            return static_cast<long>(::sendto(fd, bytes.data(), bytes.size(), 0,
                                              asSockaddr(destination), sizeof destination));
        });
    }

    long receiveFrom(int fd, std::span<std::uint8_t> buffer, int flags, sockaddr_storage& sender,
                     socklen_t& senderLength) override {
        senderLength = sizeof sender;
        return preservingErrno([&] {
            return static_cast<long>(::recvfrom(fd, buffer.data(), buffer.size(), flags,
                                                asSockaddr(sender), &senderLength));
        });
    }

    int socketName(int fd, sockaddr_storage& address, socklen_t& length) override {
        length = sizeof address;
        return preservingErrno([&] { return ::getsockname(fd, asSockaddr(address), &length); });
    }

    int waitReady(int fd, short events, std::chrono::nanoseconds timeout) override {
        // poll counts in milliseconds; rounding up keeps a wait from ending
        // before its deadline, which would only cost a needless extra round.
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(
                                      std::max(timeout, std::chrono::nanoseconds::zero()))
                                      .count();
        const int bounded = static_cast<int>(std::min<long long>(milliseconds, INT_MAX));
        pollfd entry{fd, events, 0};
        return preservingErrno([&] { return ::poll(&entry, 1, bounded); });
    }

    void closeSocket(int fd) override {
        preservingErrno([&] { return ::close(fd); });
    }

    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
};

}  // namespace

SocketCalls& systemSocketCalls() {
    static SystemSocketCalls calls;
    return calls;
}

}  // namespace linkreport::rtnetlink

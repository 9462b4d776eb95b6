// SPDX-License-Identifier: MIT
// The required floor of one report: every system call that linkreport has
// to make, and nothing else. On top of the kernel floor's dumps (floor.cc)
// each query opens its socket non-blocking and asks for its port id, the
// colour decision tests standard output for a terminal once, and
// the report is written unbuffered: four writes for each link line and one
// for every other line, of the sizes linkreport writes for the links that
// bench/run.sh builds. Only what decides the shape of a block is decoded:
// the link indexes, which links are veth ends, and the link index of each
// address reply.
//
// bench/run.sh checks with strace that this program and linkreport make
// the same number of system calls, so that the time between them is
// linkreport's own user-space work.
//
// Exits 1 if a query fails.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netlink_socket.h"

namespace {

template <typename T>
T read(const std::uint8_t* bytes) {
    T value{};
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

template <typename T>
void write(std::uint8_t* bytes, T value) {
    std::memcpy(bytes, &value, sizeof value);
}

void writeText(const char* text) {
    const std::size_t length = std::strlen(text);
    for (std::size_t done = 0; done < length;) {
        const ssize_t written = ::write(STDOUT_FILENO, text + done, length - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

// Whether the attribute run at `bytes` holds IFLA_LINKINFO with the kind
// "veth".
bool isVeth(const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t at = 0; size - at >= 4;) {
        const auto length = read<std::uint16_t>(bytes + at);
        if (length < 4 || length > size - at) return false;
        if (read<std::uint16_t>(bytes + at + 2) == IFLA_LINKINFO) {
            const std::uint8_t* nested = bytes + at + 4;
            const std::size_t nestedSize = length - 4U;
            for (std::size_t in = 0; nestedSize - in >= 4;) {
                const auto innerLength = read<std::uint16_t>(nested + in);
                if (innerLength < 4 || innerLength > nestedSize - in) return false;
                if (read<std::uint16_t>(nested + in + 2) == IFLA_INFO_KIND) {
                    return innerLength - 4U == 5 && std::memcmp(nested + in + 4, "veth", 5) == 0;
                }
                in += (innerLength + 3U) & ~3U;
            }
            return false;
        }
        at += (length + 3U) & ~3U;
    }
    return false;
}

// One query as linkreport makes it: a non-blocking socket of its own, the
// request, getsockname for the port id, then every datagram to NLMSG_DONE. Calls `onMessage(type,
// payload, size)` for each message.
template <typename OnMessage>
bool query(const std::uint8_t* request, std::size_t requestSize, std::uint8_t* buffer,
           OnMessage onMessage) {
    const Socket socket(SOCK_NONBLOCK);
    if (socket.fd() < 0) return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const auto* address = reinterpret_cast<const sockaddr*>(&kernel);
    if (::sendto(socket.fd(), request, requestSize, 0, address, sizeof kernel) < 0) return false;
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) {
        return false;
    }
    for (;;) {
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof sender;
        // MSG_TRUNC as linkreport passes it; the count of calls is the same.
        const ssize_t received = ::recvfrom(socket.fd(), buffer, bufferSize, MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && errno == EAGAIN) {
            pollfd entry{socket.fd(), POLLIN, 0};
            if (::poll(&entry, 1, 60000) <= 0) return false;
            continue;
        }
        if (received < static_cast<ssize_t>(headerSize)) return false;
        const std::size_t size = static_cast<std::size_t>(received) < bufferSize
                                     ? static_cast<std::size_t>(received)
                                     : bufferSize;
        for (std::size_t at = 0; size - at >= headerSize;) {
            const auto length = read<std::uint32_t>(buffer + at);
            const auto type = read<std::uint16_t>(buffer + at + 4);
            if (length < headerSize || length > size - at) return false;
            if (type == NLMSG_DONE) return true;
            if (type == NLMSG_ERROR) return false;
            onMessage(type, buffer + at + headerSize, length - headerSize);
            at += (length + 3U) & ~std::size_t{3};
        }
    }
}

struct Link {
    std::int32_t index;
    bool veth;
};

}  // namespace

int main() {
    static std::uint8_t buffer[bufferSize];
    std::uint32_t sequence = 0;

    // The netlink header, an ifinfomsg of zeros, IFLA_EXT_MASK = RTEXT_FILTER_VF.
    std::uint8_t linkRequest[40] = {};
    write<std::uint32_t>(linkRequest, sizeof linkRequest);
    write<std::uint16_t>(linkRequest + 4, RTM_GETLINK);
    write<std::uint16_t>(linkRequest + 6, NLM_F_REQUEST | NLM_F_DUMP);
    write<std::uint32_t>(linkRequest + 8, ++sequence);
    write<std::uint16_t>(linkRequest + 32, 8);
    write<std::uint16_t>(linkRequest + 34, IFLA_EXT_MASK);
    write<std::uint32_t>(linkRequest + 36, RTEXT_FILTER_VF);

    std::vector<Link> links;
    const bool linksOk = query(
        linkRequest, sizeof linkRequest, buffer,
        [&](std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
            if (type != RTM_NEWLINK || size < 16) return;
            links.push_back({read<std::int32_t>(payload + 4), isVeth(payload + 16, size - 16)});
        });
    if (!linksOk) return 1;

    // The colour decision's terminal test.
    termios terminal{};
    (void)::ioctl(STDOUT_FILENO, TCGETS, &terminal);

    // The netlink header and an ifaddrmsg with ifa_family AF_INET.
    std::uint8_t addressRequest[24] = {};
    write<std::uint32_t>(addressRequest, sizeof addressRequest);
    write<std::uint16_t>(addressRequest + 4, RTM_GETADDR);
    write<std::uint16_t>(addressRequest + 6, NLM_F_REQUEST | NLM_F_DUMP);
    addressRequest[16] = AF_INET;

    for (const Link& link : links) {
        writeText("bench0a ");
        writeText(" 02:00:00:00:00:00");
        writeText(" 1500");
        writeText(" DOWN\n");
        write<std::uint32_t>(addressRequest + 8, ++sequence);
        std::size_t addresses = 0;
        const bool ok =
            query(addressRequest, sizeof addressRequest, buffer,
                  [&](std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
                      if (type == RTM_NEWADDR && size >= 8 &&
                          read<std::int32_t>(payload + 4) == link.index) {
                          ++addresses;
                      }
                  });
        if (!ok) return 1;
        for (std::size_t i = 0; i < addresses; ++i)
            writeText("   198.18.0.1/30\n");
        if (link.veth) {
            writeText("   Veth interface\n");
            writeText("   Likely peer: bench0b\n");
        }
        writeText("\n");
    }
    return 0;
}

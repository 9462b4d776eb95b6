// SPDX-License-Identifier: MIT
// Records the kernel's replies to the queries of one report and writes them
// out as fuzz seeds:
//   linkreport_capture DIRECTORY
// runs the link dump and one address dump per link on the real kernel, and
// writes under DIRECTORY/<target>/ one file per payload (fuzz_parse_link,
// fuzz_parse_address), per attribute run (fuzz_parse_attributes) and per
// exchange (fuzz_exchange, in that target's input format). Run it in a test
// namespace; capture_seeds.sh builds one.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "rtnetlink/address_dump.h"
#include "rtnetlink/attributes.h"
#include "rtnetlink/link_dump.h"
#include "rtnetlink/socket_calls.h"

using namespace linkreport::rtnetlink;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The system calls, keeping a copy of every datagram received, grouped by
// the socket (so by the exchange) it came in on.
class RecordingCalls final : public SocketCalls {
public:
    int openSocket(int domain, int type, int protocol) override {
        // A run that lost a datagram is replaced by the run that follows it.
        if (restarted_) {
            exchanges.back().clear();
        } else {
            exchanges.emplace_back();
        }
        restarted_ = false;
        return system_.openSocket(domain, type, protocol);
    }
    long sendTo(int fd, std::span<const std::uint8_t> bytes,
                const sockaddr_nl& destination) override {
        return system_.sendTo(fd, bytes, destination);
    }
    long receiveFrom(int fd, std::span<std::uint8_t> buffer, int flags, sockaddr_storage& sender,
                     socklen_t& senderLength) override {
        const long received = system_.receiveFrom(fd, buffer, flags, sender, senderLength);
        // Under MSG_TRUNC a datagram longer than the buffer reports its
        // whole length; the exchange asks again, and only whole ones count.
        if (received > 0 && static_cast<std::size_t>(received) > buffer.size()) {
            restarted_ = true;
        } else if (received > 0) {
            exchanges.back().emplace_back(buffer.begin(), buffer.begin() + received);
        }
        return received;
    }
    int socketName(int fd, sockaddr_storage& address, socklen_t& length) override {
        return system_.socketName(fd, address, length);
    }
    int waitReady(int fd, short events, std::chrono::nanoseconds timeout) override {
        return system_.waitReady(fd, events, timeout);
    }
    void closeSocket(int fd) override { system_.closeSocket(fd); }
    std::chrono::steady_clock::time_point now() override { return system_.now(); }

    std::vector<std::vector<Bytes>> exchanges;

private:
    SocketCalls& system_ = systemSocketCalls();
    bool restarted_ = false;
};

struct Message {
    std::uint16_t type = 0;
    Bytes bytes;  // the whole message, header included, unaligned

    std::span<const std::uint8_t> payload() const {
        return std::span<const std::uint8_t>(bytes).subspan(NLMSG_HDRLEN);
    }
};

std::vector<Message> messagesOf(const std::vector<Bytes>& datagrams) {
    std::vector<Message> messages;
    for (const auto& datagram : datagrams) {
        for (std::size_t offset = 0; offset + NLMSG_HDRLEN <= datagram.size();) {
            nlmsghdr header{};
            std::memcpy(&header, datagram.data() + offset, sizeof header);
            if (header.nlmsg_len < NLMSG_HDRLEN || offset + header.nlmsg_len > datagram.size()) {
                break;
            }
            const auto begin = datagram.begin() + static_cast<std::ptrdiff_t>(offset);
            messages.push_back({header.nlmsg_type, Bytes(begin, begin + header.nlmsg_len)});
            offset += alignTo4(header.nlmsg_len);
        }
    }
    return messages;
}

void save(const std::filesystem::path& directory, const std::string& name,
          std::span<const std::uint8_t> bytes) {
    std::filesystem::create_directories(directory);
    std::ofstream file(directory / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// One fuzz_exchange input: the control byte, then each datagram behind its
// 2-byte length, or its 4-byte length (control bit 32) when one is too long
// for two.
Bytes exchangeInput(std::uint8_t control, const std::vector<Bytes>& datagrams) {
    constexpr std::uint8_t wideLengths = 32;
    const bool wide = std::any_of(datagrams.begin(), datagrams.end(),
                                  [](const Bytes& datagram) { return datagram.size() > 0xffff; });
    Bytes input{static_cast<std::uint8_t>(wide ? control | wideLengths : control)};
    for (const auto& datagram : datagrams) {
        const auto length = static_cast<std::uint32_t>(datagram.size());
        if (wide) {
            input.resize(input.size() + 4);
            std::memcpy(input.data() + input.size() - 4, &length, 4);
        } else {
            const auto narrow = static_cast<std::uint16_t>(length);
            input.resize(input.size() + 2);
            std::memcpy(input.data() + input.size() - 2, &narrow, 2);
        }
        input.insert(input.end(), datagram.begin(), datagram.end());
    }
    return input;
}

Bytes joined(std::initializer_list<const Message*> messages) {
    Bytes datagram;
    for (const auto* message : messages) {
        datagram.insert(datagram.end(), message->bytes.begin(), message->bytes.end());
        datagram.resize(alignTo4(datagram.size()));
    }
    return datagram;
}

// The attribute run behind a fixed header, and the nested IFLA_LINKINFO run.
void saveAttributeRuns(const std::filesystem::path& directory, const std::string& name,
                       std::span<const std::uint8_t> payload, std::size_t headerLength) {
    if (payload.size() <= headerLength) {
        return;
    }
    const auto run = payload.subspan(headerLength);
    save(directory, name, run);
    if (headerLength != sizeof(ifinfomsg)) {
        return;
    }
    const auto attributes = parseAttributes(run);
    for (const auto& attribute : attributes.attributes) {
        if (attribute.type == IFLA_LINKINFO) {
            save(directory, name + "-linkinfo", attribute.value);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: linkreport_capture DIRECTORY\n";
        return 2;
    }
    const std::filesystem::path out(argv[1]);
    RecordingCalls calls;
    const auto links = listLinks(calls);
    if (links.error) {
        std::cerr << "link dump failed: " << links.error->text << '\n';
        return 1;
    }
    for (const auto& link : links.links) {
        (void)listAddresses(link, AF_INET, calls);
    }

    // Control bytes of fuzz_exchange: stamp sequence and port id (3), and the
    // query: raw exchange for links (0) or addresses (1 << 3), listLinks
    // (2 << 3), listAddresses (3 << 3).
    constexpr std::uint8_t stamp = 3;
    const auto linkMessages = messagesOf(calls.exchanges.front());
    const Message* done = nullptr;
    std::vector<const Message*> replies;
    for (const auto& message : linkMessages) {
        if (message.type == RTM_NEWLINK) {
            replies.push_back(&message);
            const auto name = "link-" + std::to_string(replies.size());
            save(out / "fuzz_parse_link", name, message.payload());
            saveAttributeRuns(out / "fuzz_parse_attributes", name, message.payload(),
                              sizeof(ifinfomsg));
        } else if (message.type == NLMSG_DONE) {
            done = &message;
        }
    }
    // Whole link dumps are tens of kilobytes; two links and the end of the
    // dump, in two datagrams, carry the same structure.
    for (std::size_t i = 0; done != nullptr && i + 1 < replies.size(); i += 2) {
        const std::vector<Bytes> datagrams{joined({replies[i], replies[i + 1]}), joined({done})};
        const auto name = "links-" + std::to_string(i + 1);
        save(out / "fuzz_exchange", name, exchangeInput(stamp, datagrams));
        save(out / "fuzz_exchange", "list" + name, exchangeInput(stamp | (2U << 3), datagrams));
    }

    // Every address dump returns the addresses of all links: keep one.
    if (calls.exchanges.size() > 1) {
        const auto& dump = calls.exchanges[1];
        save(out / "fuzz_exchange", "addresses", exchangeInput(stamp | (1U << 3), dump));
        save(out / "fuzz_exchange", "listaddresses", exchangeInput(stamp | (3U << 3), dump));
        std::size_t count = 0;
        for (const auto& message : messagesOf(dump)) {
            if (message.type == RTM_NEWADDR) {
                const auto name = "address-" + std::to_string(++count);
                save(out / "fuzz_parse_address", name, message.payload());
                saveAttributeRuns(out / "fuzz_parse_attributes", name, message.payload(),
                                  sizeof(ifaddrmsg));
            }
        }
    }
    std::cout << "captured " << calls.exchanges.size() << " exchanges\n";
    return 0;
}

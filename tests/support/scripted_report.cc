// SPDX-License-Identifier: MIT
#include "support/scripted_report.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace linkreport::testing {

// Gives report tests their two ends: a place to write and scripted answers to read. WriteLog holds
// a connected socket pair, hands out one end through fd() and drains the other in writes(). The
// script functions register a callback with ExchangeScript::reply that builds the answer once it
// is given the Addressing to use. The FakeKernel overloads obtain a script from scriptExchange()
// and forward to the ExchangeScript overloads.
WriteLog::WriteLog() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0)
        << std::strerror(errno);
    read_ = fds[0];
    write_ = fds[1];
    // Room for every write of a test without a reader.
    const int size = 1 << 20;
    ::setsockopt(write_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

WriteLog::~WriteLog() {
    ::close(read_);
    ::close(write_);
}

// Moves the queued records into writes_ and returns the whole list, so later calls keep the
// earlier entries and extend the same vector.
const std::vector<std::string>& WriteLog::writes() {
    // As large as the socket's buffer, so that no write is cut.
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t got = ::recv(read_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // With nothing queued, MSG_DONTWAIT makes recv fail, and that ends the loop. A result of 0
        // does not end it, so the write end must stay open while this runs: a closed peer would
        // return 0 each time.
        if (got < 0) break;
        writes_.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    }
    return writes_;
}

std::string WriteLog::text() {
    std::string joined;
    for (const std::string& piece : writes())
        joined += piece;
    return joined;
}

LinkFields link(std::int32_t index, std::string name, std::optional<std::string> kind,
                std::optional<std::uint32_t> parent) {
    return {.index = index, .name = std::move(name), .kind = std::move(kind), .parent = parent};
}

LinkFields remote(std::int32_t index, std::string name, std::uint32_t parent,
                  std::int32_t netnsId) {
    LinkFields fields = link(index, std::move(name), "veth", parent);
    fields.netnsId = netnsId;
    return fields;
}

std::string plainLine(const std::string& name) {
    return name + "   0 DOWN\n";
}

// Does the work of datagram() for a list whose length is known only at run time.
Bytes join(const std::vector<Bytes>& messages) {
    Bytes bytes;
    for (const Bytes& message : messages)
        bytes.insert(bytes.end(), message.begin(), message.end());
    return bytes;
}

ReplyBuilder nsidAnswer(std::optional<std::int32_t> nsid, std::uint32_t nth) {
    return [nsid, nth](Addressing to) {
        // Queries sent together are expected to carry consecutive sequence numbers. If the first
        // has 7, the answer for `nth` 2 carries 9.
        return nsidMessage({.sequence = to.sequence + nth, .portId = to.portId}, nsid);
    };
}

ExchangeScript& scriptLinks(ExchangeScript& script, std::vector<LinkFields> links,
                            std::uint16_t flags) {
    // The lambda holds its own copy of the links, so it does not depend on the caller's vector. An
    // empty list still gives a valid answer, the closing done message alone. `flags` does not
    // reach that message, which keeps its NLM_F_MULTI default.
    return script.reply([links, flags](Addressing to) {
        std::vector<Bytes> messages;
        for (const LinkFields& link : links)
            messages.push_back(linkMessage(to, link, flags));
        messages.push_back(doneMessage(to));
        return join(messages);
    });
}

ExchangeScript& scriptAddresses(ExchangeScript& script, std::vector<AddressFields> addresses,
                                std::uint16_t flags) {
    return script.reply([addresses, flags](Addressing to) {
        std::vector<Bytes> messages;
        for (const AddressFields& address : addresses) {
            messages.push_back(addressMessage(to, address, flags));
        }
        messages.push_back(doneMessage(to));
        return join(messages);
    });
}

ExchangeScript& scriptFailure(ExchangeScript& script, int error) {
    // `error` is a positive errno value and is negated here: EBUSY, 16, goes out as -16. Passing 0
    // would script an acknowledgement instead.
    return script.reply([error](Addressing to) { return errorMessage(to, -error); });
}

void scriptLinks(FakeKernel& kernel, std::vector<LinkFields> links, std::uint16_t flags) {
    scriptLinks(kernel.scriptExchange(), std::move(links), flags);
}

void scriptAddresses(FakeKernel& kernel, std::vector<AddressFields> addresses,
                     std::uint16_t flags) {
    scriptAddresses(kernel.scriptExchange(), std::move(addresses), flags);
}

void scriptFailure(FakeKernel& kernel, int error) {
    scriptFailure(kernel.scriptExchange(), error);
}

}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
// A scripted kernel behind the exchange's system-call seam.
//
// A test scripts the exchanges it expects, in order, then runs the query on
// the fake and reads back what the query did:
//
//     FakeKernel kernel;
//     kernel.scriptExchange().reply([](Addressing to) {
//         return datagram({linkMessage(to, {.index = 1, .name = "lo"}), doneMessage(to)});
//     });
//     kernel.scriptExchange().reply([](Addressing to) { return errorMessage(to, -EBUSY); });
//     LinkList links = listLinks(kernel);
//     AddressList addresses = listAddresses(links.links[0], AF_INET, kernel);
//     EXPECT_TRUE(kernel.faults().empty());
//     EXPECT_TRUE(kernel.allClosed());
//
// Each openSocket starts the next scripted exchange. Replies are usually
// built by a callback when the exchange receives: it is given the sequence
// number of the request that was sent and the port id of the socket, since
// the sequence number is process-wide and no test can know it in advance.
//
// The clock is fake and nothing ever blocks. A wait for a socket with
// nothing scripted for it (a receive after the last scripted datagram)
// advances the clock by the whole time-out and reports a time-out, so a
// silent kernel fails the exchange after its deadline with no real waiting.
// An exchange opened after the scripts run out gets -ECONNREFUSED from every
// receive, so an unexpected query fails visibly and at once.
//
// A receive copies what fits of the datagram into the buffer, and the rest
// is lost, as with recvfrom; it returns the datagram's whole length under
// MSG_TRUNC and the bytes copied otherwise.
//
// Misuse by the code under test (a call on a descriptor that is not open, a
// second close) is recorded in faults() and answered with -EBADF.
#pragma once

#include <sys/socket.h>

#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rtnetlink/socket_calls.h"
#include "support/message_builder.h"

namespace linkreport::testing {

// Builds the bytes of one datagram from the request it answers.
using ReplyBuilder = std::function<Bytes(Addressing)>;

// The source address recvfrom reports for a datagram.
struct Sender {
    std::uint32_t portId = 0;
    sa_family_t family = AF_NETLINK;
};

// What one scripted exchange does. Every setter returns the script, so a
// script reads as one sentence.
class ExchangeScript {
public:
    // Opening: the call returns -error.
    ExchangeScript& failSocket(int error);

    // The port id the socket is bound to on its first send, as the kernel
    // binds a netlink socket that was not bound (by default 4000 + the
    // exchange's number), and what getsockname reports: that port id, 0
    // before the first send, its failure, or a non-netlink address family.
    ExchangeScript& portId(std::uint32_t id);
    ExchangeScript& failSocketName(int error);
    ExchangeScript& socketNameFamily(sa_family_t family);

    // Sending, in order; with nothing scripted every send is taken whole.
    ExchangeScript& failSend(int error);
    // The socket is not writable for `duration` of fake time from the first
    // send that meets this step: sends get -EAGAIN until it has passed.
    ExchangeScript& stallSend(std::chrono::nanoseconds duration);
    // The next wait for writability returns -EINTR after `after`.
    ExchangeScript& interruptSendWait(std::chrono::nanoseconds after);

    // Receiving, in order.
    ExchangeScript& reply(ReplyBuilder build, Sender sender = {});
    ExchangeScript& reply(Bytes bytes, Sender sender = {});
    ExchangeScript& failReceive(int error);
    // Nothing is readable for `duration` of fake time from the first
    // receive that meets this step.
    ExchangeScript& stallReceive(std::chrono::nanoseconds duration);
    // The next wait for readability returns -EINTR after `after`.
    ExchangeScript& interruptReceiveWait(std::chrono::nanoseconds after);

private:
    friend class FakeKernel;

    struct Reply {
        ReplyBuilder build;
        Sender sender;
    };
    struct Failure {
        int error;
    };
    struct Stall {
        std::chrono::nanoseconds duration;
        std::optional<std::chrono::steady_clock::time_point> end;
    };
    struct Interrupt {
        std::chrono::nanoseconds after;
    };
    using Step = std::variant<Reply, Failure, Stall, Interrupt>;

    int socketError_ = 0;
    std::optional<std::uint32_t> portId_;
    int socketNameError_ = 0;
    sa_family_t socketNameFamily_ = AF_NETLINK;
    std::deque<Step> sends_;
    std::deque<Step> receives_;
};

// What the code under test did in one exchange.
struct ExchangeRecord {
    int domain = 0;
    int type = 0;
    int protocol = 0;
    // -1 when socket was scripted to fail.
    int fd = -1;
    // How many descriptors of earlier exchanges were still open when this
    // exchange opened its socket.
    std::size_t othersOpen = 0;
    std::optional<sockaddr_nl> destination{};
    // Every datagram handed to sendTo and taken.
    std::vector<Bytes> sent{};
    std::uint32_t portId = 0;
    // Whether a send has bound the socket to `portId`.
    bool bound = false;
    int socketNameCalls = 0;
    // The buffer of every receiveFrom call: where it starts and its size.
    std::vector<std::pair<const std::uint8_t*, std::size_t>> receiveBuffers{};
    // The flags of every receiveFrom call.
    std::vector<int> receiveFlags{};
    int closes = 0;
    // False for an exchange opened after the scripts ran out.
    bool scripted = true;
};

// One call of waitReady.
struct WaitRecord {
    short events = 0;
    std::chrono::nanoseconds timeout{0};
    // Fake time since the kernel was made, when the wait began.
    std::chrono::nanoseconds at{0};
};

class FakeKernel : public rtnetlink::SocketCalls {
public:
    FakeKernel();

    // The next exchange the code under test will open. The returned
    // reference stays valid for the life of the kernel.
    ExchangeScript& scriptExchange();

    const std::vector<ExchangeRecord>& exchanges() const { return exchanges_; }
    const std::vector<WaitRecord>& waits() const { return waits_; }
    std::size_t unscriptedExchanges() const;
    // Every descriptor that was opened has been closed exactly once.
    bool allClosed() const;
    const std::vector<std::string>& faults() const { return faults_; }
    // Fake time since the kernel was made.
    std::chrono::nanoseconds elapsed() const { return clock_ - start_; }
    void advance(std::chrono::nanoseconds duration) { clock_ += duration; }

    int openSocket(int domain, int type, int protocol) override;
    long sendTo(int fd, std::span<const std::uint8_t> bytes,
                const sockaddr_nl& destination) override;
    long receiveFrom(int fd, std::span<std::uint8_t> buffer, int flags, sockaddr_storage& sender,
                     socklen_t& senderLength) override;
    int socketName(int fd, sockaddr_storage& address, socklen_t& length) override;
    int waitReady(int fd, short events, std::chrono::nanoseconds timeout) override;
    void closeSocket(int fd) override;
    std::chrono::steady_clock::time_point now() override { return clock_; }

private:
    // The exchange whose open descriptor is `fd`; nothing, after recording
    // the fault under `call`, when no open descriptor is `fd`.
    std::optional<std::size_t> find(int fd, const char* call);
    ExchangeScript* scriptOf(std::size_t exchange);
    // -EAGAIN while the front step of `steps` keeps the socket unready;
    // drops stalls that have run out. Returns 0 when the front step (or the
    // empty queue) is for the caller to act on.
    int blocked(std::deque<ExchangeScript::Step>& steps);
    int wait(std::deque<ExchangeScript::Step>& steps, bool silentWhenEmpty,
             std::chrono::nanoseconds timeout);
    std::uint32_t lastSequence(const ExchangeRecord& record) const;

    std::deque<ExchangeScript> scripts_;
    std::size_t nextScript_ = 0;
    std::vector<ExchangeRecord> exchanges_;
    // Index into exchanges_ by descriptor, for the open ones.
    std::vector<std::pair<int, std::size_t>> open_;
    // The script of each exchange, nothing for an unscripted one.
    std::vector<std::optional<std::size_t>> scriptIndex_;
    std::vector<WaitRecord> waits_;
    std::vector<std::string> faults_;
    int nextFd_ = 100;
    int receivesWithoutWait_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point clock_;
};

}  // namespace linkreport::testing

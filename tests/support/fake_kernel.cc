// SPDX-License-Identifier: MIT
#include "support/fake_kernel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace linkreport::testing {

using std::chrono::nanoseconds;

namespace {
// Plays scripted socket exchanges back to the code under test against a fake clock. openSocket
// pairs each new exchange with the next script, and later calls find the exchange by descriptor,
// act on the front step of its send or receive queue and note the call in its record. Sends and
// receives use up failures and replies, while waits use up interrupts and move the clock through
// stalls, so a caller gets past those by waiting and then trying again. The limit bounds the
// receives made since the last waitReady, on whichever descriptor.
constexpr int spinLimit = 10000;
}  // namespace

// Errors are given as positive errno values and negated when the call returns. Zero, the initial
// value, means the call succeeds.
ExchangeScript& ExchangeScript::failSocket(int error) {
    socketError_ = error;
    return *this;
}

ExchangeScript& ExchangeScript::portId(std::uint32_t id) {
    portId_ = id;
    return *this;
}

ExchangeScript& ExchangeScript::failSocketName(int error) {
    socketNameError_ = error;
    return *this;
}

ExchangeScript& ExchangeScript::socketNameFamily(sa_family_t family) {
    socketNameFamily_ = family;
    return *this;
}

// Failures, stalls and interrupts share one queue, so the order of the setter calls is the order
// in which the sends meet them.
ExchangeScript& ExchangeScript::failSend(int error) {
    sends_.emplace_back(Failure{error});
    return *this;
}

ExchangeScript& ExchangeScript::stallSend(nanoseconds duration) {
    // The end stays unset until a send or a wait first meets the step, because the clock at that
    // moment is not known while scripting.
    sends_.emplace_back(Stall{duration, std::nullopt});
    return *this;
}

ExchangeScript& ExchangeScript::interruptSendWait(nanoseconds after) {
    sends_.emplace_back(Interrupt{after});
    return *this;
}

ExchangeScript& ExchangeScript::reply(ReplyBuilder build, Sender sender) {
    receives_.emplace_back(Reply{std::move(build), sender});
    return *this;
}

ExchangeScript& ExchangeScript::reply(Bytes bytes, Sender sender) {
    // Fixed bytes become a builder that ignores the request, so receiveFrom has one kind of reply
    // to handle. Such a reply cannot follow the request's sequence number.
    return reply([bytes = std::move(bytes)](Addressing) { return bytes; }, sender);
}

ExchangeScript& ExchangeScript::failReceive(int error) {
    receives_.emplace_back(Failure{error});
    return *this;
}

ExchangeScript& ExchangeScript::stallReceive(nanoseconds duration) {
    receives_.emplace_back(Stall{duration, std::nullopt});
    return *this;
}

ExchangeScript& ExchangeScript::interruptReceiveWait(nanoseconds after) {
    receives_.emplace_back(Interrupt{after});
    return *this;
}

FakeKernel::FakeKernel()
    : start_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)), clock_(start_) {}

ExchangeScript& FakeKernel::scriptExchange() {
    // Adding at the end of a deque leaves references to its elements valid, so a test may keep an
    // earlier script while adding more; a vector could move them.
    return scripts_.emplace_back();
}

std::size_t FakeKernel::unscriptedExchanges() const {
    return static_cast<std::size_t>(std::count_if(exchanges_.begin(), exchanges_.end(),
                                                  [](const auto& e) { return !e.scripted; }));
}

bool FakeKernel::allClosed() const {
    // A descriptor below 0 means the socket call failed and there is nothing to close. A second
    // close does not raise the count, because find no longer knows the descriptor; it shows up in
    // faults() instead.
    return std::all_of(exchanges_.begin(), exchanges_.end(),
                       [](const auto& e) { return e.fd < 0 || e.closes == 1; });
}

std::optional<std::size_t> FakeKernel::find(int fd, const char* call) {
    for (const auto& [openFd, exchange] : open_) {
        if (openFd == fd) return exchange;
    }
    faults_.push_back(std::string(call) + " on descriptor " + std::to_string(fd) +
                      ", which is not open");
    return std::nullopt;
}

ExchangeScript* FakeKernel::scriptOf(std::size_t exchange) {
    const auto& index = scriptIndex_[exchange];
    return index ? &scripts_[*index] : nullptr;
}

std::uint32_t FakeKernel::lastSequence(const ExchangeRecord& record) const {
    // After several sends the reply answers the latest one. With nothing sent yet the number is 0.
    return record.sent.empty() ? 0 : sequenceOf(record.sent.back());
}

int FakeKernel::openSocket(int domain, int type, int protocol) {
    ExchangeRecord record{
        .domain = domain, .type = type, .protocol = protocol, .othersOpen = open_.size()};
    std::optional<std::size_t> script;
    // A script is used up even when it makes the socket call fail, so the next open moves on to
    // the following script.
    if (nextScript_ < scripts_.size()) script = nextScript_++;
    record.scripted = script.has_value();
    // The exchange has not been stored yet, so the count is its zero-based index: the first gets
    // port id 4000, the second 4001.
    record.portId = script && scripts_[*script].portId_
                        ? *scripts_[*script].portId_
                        : 4000 + static_cast<std::uint32_t>(exchanges_.size());
    const int error = script ? scripts_[*script].socketError_ : 0;
    // Numbers are not reused after a close, so a call on a stale descriptor cannot hit a newer
    // exchange.
    if (error == 0) record.fd = nextFd_++;
    exchanges_.push_back(record);
    // Must grow together with exchanges_, also for a failed open, since one index serves both.
    scriptIndex_.push_back(script);
    if (error != 0) return -error;
    open_.emplace_back(record.fd, exchanges_.size() - 1);
    return record.fd;
}

int FakeKernel::blocked(std::deque<ExchangeScript::Step>& steps) {
    while (!steps.empty()) {
        auto& step = steps.front();
        // The step stays in the queue: the -EAGAIN sends the caller to waitReady, and the
        // interrupt is delivered and removed there.
        if (std::holds_alternative<ExchangeScript::Interrupt>(step)) return -EAGAIN;
        auto* stall = std::get_if<ExchangeScript::Stall>(&step);
        if (stall == nullptr) return 0;
        if (!stall->end) stall->end = clock_ + stall->duration;
        // At exactly the end time the stall is over; it is dropped and the next step is looked at
        // in the same call.
        if (clock_ < *stall->end) return -EAGAIN;
        steps.pop_front();
    }
    return 0;
}

long FakeKernel::sendTo(int fd, std::span<const std::uint8_t> bytes,
                        const sockaddr_nl& destination) {
    const auto exchange = find(fd, "sendTo");
    if (!exchange) return -EBADF;
    if (auto* script = scriptOf(*exchange)) {
        if (const int unready = blocked(script->sends_); unready != 0) return unready;
        if (!script->sends_.empty()) {
            const int error = std::get<ExchangeScript::Failure>(script->sends_.front()).error;
            script->sends_.pop_front();
            return -error;
        }
    }
    ExchangeRecord& record = exchanges_[*exchange];
    record.destination = destination;
    record.bound = true;
    record.sent.emplace_back(bytes.begin(), bytes.end());
    return static_cast<long>(bytes.size());
}

long FakeKernel::receiveFrom(int fd, std::span<std::uint8_t> buffer, int flags,
                             sockaddr_storage& sender, socklen_t& senderLength) {
    const auto exchange = find(fd, "receiveFrom");
    if (!exchange) return -EBADF;
    // Noted before the outcome is known, so receives that fail or find nothing are recorded as
    // well.
    exchanges_[*exchange].receiveBuffers.emplace_back(buffer.data(), buffer.size());
    exchanges_[*exchange].receiveFlags.push_back(flags);
    auto* script = scriptOf(*exchange);
    if (script == nullptr) return -ECONNREFUSED;
    // A receive loop that never waits would spin here for ever; refuse it.
    if (++receivesWithoutWait_ > spinLimit) {
        faults_.emplace_back("receiveFrom called again and again without waiting");
        return -ECONNREFUSED;
    }
    if (const int unready = blocked(script->receives_); unready != 0) return unready;
    if (script->receives_.empty()) return -EAGAIN;

    // Moved out before the pop, which destroys the queue's element; the reply is still needed
    // below.
    ExchangeScript::Step step = std::move(script->receives_.front());
    script->receives_.pop_front();
    if (const auto* failure = std::get_if<ExchangeScript::Failure>(&step)) {
        return -failure->error;
    }
    const auto& reply = std::get<ExchangeScript::Reply>(step);
    const ExchangeRecord& record = exchanges_[*exchange];
    // The reply is built now and not while scripting, because the sequence number exists only once
    // the request has been sent.
    const Bytes bytes = reply.build(Addressing{lastSequence(record), record.portId});
    // Like recvfrom: the rest of a longer datagram is lost.
    const std::size_t taken = std::min(bytes.size(), buffer.size());
    std::copy_n(bytes.begin(), taken, buffer.begin());

    sockaddr_nl from{};
    from.nl_family = reply.sender.family;
    from.nl_pid = reply.sender.portId;
    sender = sockaddr_storage{};
    std::memcpy(&sender, &from, sizeof from);
    senderLength = sizeof from;
    // With a 100-byte datagram and a 64-byte buffer, 64 bytes are copied; the result is 100 under
    // MSG_TRUNC and 64 without it.
    return static_cast<long>((flags & MSG_TRUNC) != 0 ? bytes.size() : taken);
}

int FakeKernel::socketName(int fd, sockaddr_storage& address, socklen_t& length) {
    const auto exchange = find(fd, "socketName");
    if (!exchange) return -EBADF;
    const auto* script = scriptOf(*exchange);
    if (script != nullptr && script->socketNameError_ != 0) return -script->socketNameError_;
    ExchangeRecord& record = exchanges_[*exchange];
    ++record.socketNameCalls;
    sockaddr_nl own{};
    own.nl_family = script != nullptr ? script->socketNameFamily_ : AF_NETLINK;
    own.nl_pid = record.bound ? record.portId : 0;
    address = sockaddr_storage{};
    std::memcpy(&address, &own, sizeof own);
    length = sizeof own;
    return 0;
}

int FakeKernel::wait(std::deque<ExchangeScript::Step>& steps, bool silentWhenEmpty,
                     nanoseconds timeout) {
    if (!steps.empty()) {
        auto& step = steps.front();
        if (const auto* interrupt = std::get_if<ExchangeScript::Interrupt>(&step)) {
            // The clock never moves past the caller's time-out, but the result is -EINTR even when
            // the interrupt was set for later than that.
            clock_ += std::min(interrupt->after, timeout);
            steps.pop_front();
            return -EINTR;
        }
        if (auto* stall = std::get_if<ExchangeScript::Stall>(&step)) {
            if (!stall->end) stall->end = clock_ + stall->duration;
            const nanoseconds remaining = *stall->end - clock_;
            // The stall stays queued with its end fixed, so repeated waits add up. A 5 ms stall
            // under 2 ms time-outs gives 0 twice, then the third wait moves 1 ms and reports
            // ready.
            if (remaining > timeout) {
                clock_ += timeout;
                return 0;
            }
            clock_ = *stall->end;
            steps.pop_front();
        }
        return 1;
    }
    // Sending passes false, since a socket with nothing scripted is writable at once; receiving
    // passes true and runs into the time-out.
    if (!silentWhenEmpty) return 1;
    clock_ += timeout;
    return 0;
}

int FakeKernel::waitReady(int fd, short events, nanoseconds timeout) {
    const auto exchange = find(fd, "waitReady");
    if (!exchange) return -EBADF;
    // Recorded before the wait moves the clock, so the entry holds the time at which it began.
    waits_.push_back(WaitRecord{events, timeout, elapsed()});
    receivesWithoutWait_ = 0;
    auto* script = scriptOf(*exchange);
    // An unscripted exchange is refused at once, not left to time out.
    if (script == nullptr) return 1;
    // Only an exact POLLOUT selects the send queue; any other event mask waits on the receive
    // queue.
    if (events == POLLOUT) return wait(script->sends_, false, timeout);
    return wait(script->receives_, true, timeout);
}

void FakeKernel::closeSocket(int fd) {
    const auto exchange = find(fd, "closeSocket");
    if (!exchange) return;
    ++exchanges_[*exchange].closes;
    // Only the open entry goes; the exchange record stays for the test to read.
    std::erase_if(open_, [fd](const auto& entry) { return entry.first == fd; });
}

}  // namespace linkreport::testing

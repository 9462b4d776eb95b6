// SPDX-License-Identifier: MIT
#include "rtnetlink/exchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/unique_fd.h"
#include "rtnetlink/attributes.h"
#include "rtnetlink/wire.h"

namespace linkreport::rtnetlink {

using std::chrono::nanoseconds;

// A socket closes through the seam, where a test's fake kernel sees it.
struct CloseThroughSeam {
    SocketCalls* calls = nullptr;
    void operator()(int fd) const { calls->closeSocket(fd); }
};

// The socket of one exchange, or of a session.
class RouteSocket {
public:
    RouteSocket(SocketCalls& calls, int fd) : fd_(fd, CloseThroughSeam{&calls}) {}

    int fd() const { return fd_.get(); }
    SocketCalls& calls() const { return *fd_.closer().calls; }

private:
    base::BasicUniqueFd<CloseThroughSeam> fd_;
};

namespace {

// As a destination, port id 0 names the kernel.
constexpr sockaddr_nl kernelAddress{AF_NETLINK, 0, 0, 0};

struct ReplyMessage {
    std::uint32_t length = 0;
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t sequence = 0;
    std::uint32_t portId = 0;
    std::span<const std::uint8_t> payload;
};

// One received datagram, aligned to 4, viewed in the receive buffer.
struct Datagram {
    std::span<const std::uint8_t> bytes;
    std::uint32_t senderPortId = 0;
};

// A datagram longer than the buffer it was received into, whose rest is
// lost: `length` is its whole length.
struct Truncated {
    std::size_t length = 0;
};

template <typename Result>
using Outcome = std::variant<Result, QueryError>;

// Set up in the one call: the kernel binds a netlink socket to a port id of
// its choosing on the first send, as a bind to port id 0 would.
std::variant<RouteSocket, QueryError> openRouteSocket(SocketCalls& calls, int protocol) {
    const int fd = calls.openSocket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0) return systemError(-fd);
    return RouteSocket(calls, fd);
}

// Repeats `attempt` while it reports EAGAIN, waiting for `events` in
// between, until `timeout` has passed since the first attempt returned.
template <typename Attempt>
long untilDeadline(const RouteSocket& socket, short events, nanoseconds timeout, Attempt attempt) {
    long result = attempt();
    if (result != -EAGAIN) return result;
    SocketCalls& calls = socket.calls();
    const auto deadline = calls.now() + timeout;
    for (;;) {
        const nanoseconds remaining = deadline - calls.now();
        if (remaining <= nanoseconds::zero()) return -EAGAIN;
        const int ready = calls.waitReady(socket.fd(), events, remaining);
        // A signal cut the wait short; the step still has its time left.
        if (ready == -EINTR) continue;
        if (ready < 0) return ready;
        if (ready == 0) return -EAGAIN;
        result = attempt();
        if (result != -EAGAIN) return result;
    }
}

MaybeError sendBytes(const RouteSocket& socket, std::span<const std::uint8_t> bytes) {
    const long sent = untilDeadline(socket, POLLOUT, socketTimeout, [&] {
        return socket.calls().sendTo(socket.fd(), bytes, kernelAddress);
    });
    if (sent < 0) return systemError(static_cast<int>(-sent));
    return std::nullopt;
}

MaybeError sendRequest(const RouteSocket& socket, RequestMessage& request) {
    return sendBytes(socket, encodeRequest(request));
}

Outcome<std::uint32_t> localPortId(const RouteSocket& socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (const int result = socket.calls().socketName(socket.fd(), address, length); result < 0) {
        return systemError(-result);
    }
    if (address.ss_family != AF_NETLINK) return ownError("Wrong socket type");
    sockaddr_nl own{};
    std::memcpy(&own, &address, sizeof own);
    return own.nl_pid;
}

// The values are unsigned 32-bit and are printed as such.
QueryError mismatch(const char* what, std::uint32_t got, std::uint32_t expected) {
    return ownError(std::string(what) + std::to_string(got) + ", expected " +
                    std::to_string(expected));
}

// EINVAL unless an aligned datagram splits into whole messages: a length
// below 16 or running past the datagram fails it. Fewer than 16 bytes left
// at the end are ignored.
MaybeError checkSplit(std::span<const std::uint8_t> bytes, std::size_t received) {
    for (std::size_t offset = 0; bytes.size() - offset >= 16;) {
        const auto length = wire::read<std::uint32_t>(bytes, offset);
        // A message may end in the alignment bytes behind the datagram, but
        // never claim bytes that were not received.
        if (length < 16 || length > received - offset || alignTo4(length) > bytes.size() - offset)
            return systemError(EINVAL);
        offset += alignTo4(length);
    }
    return std::nullopt;
}

// The message at the start of `rest`, which checkSplit has found whole.
ReplyMessage messageAt(std::span<const std::uint8_t> rest) {
    const auto length = wire::read<std::uint32_t>(rest, 0);
    return ReplyMessage{length,
                        wire::read<std::uint16_t>(rest, 4),
                        wire::read<std::uint16_t>(rest, 6),
                        wire::read<std::uint32_t>(rest, 8),
                        wire::read<std::uint32_t>(rest, 12),
                        rest.subspan(16, length - 16U)};
}

// Receives one datagram into `buffer`, whose storage reaches up to 3 bytes
// beyond its size, so that the datagram can be viewed aligned to 4 in place.
std::variant<Datagram, Truncated, QueryError> receiveMessages(const RouteSocket& socket,
                                                              std::span<std::uint8_t> buffer) {
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof sender;
    // MSG_TRUNC makes recvfrom return the datagram's whole length, so a
    // datagram that did not fit is noticed without any further call.
    const long received = untilDeadline(socket, POLLIN, socketTimeout, [&] {
        return socket.calls().receiveFrom(socket.fd(), buffer, MSG_TRUNC, sender, senderLength);
    });
    if (received < 0) return systemError(static_cast<int>(-received));
    if (sender.ss_family != AF_NETLINK) return ownError("Error converting to netlink sockaddr");
    const auto count = static_cast<std::size_t>(received);
    if (count < 16) return ownError("Got short response from netlink");
    sockaddr_nl from{};
    std::memcpy(&from, &sender, sizeof from);
    if (count > buffer.size()) {
        // Only the kernel's datagrams are worth asking for again.
        if (from.nl_pid != 0) return mismatch("Wrong sender portid ", from.nl_pid, 0);
        return Truncated{count};
    }

    // The alignment bytes behind the datagram read as zeros, as they would
    // in a copy of their own: the split may read them as part of a header.
    std::fill(buffer.data() + count, buffer.data() + alignTo4(count), std::uint8_t{0});
    const std::span<const std::uint8_t> bytes(buffer.data(), alignTo4(count));
    if (auto error = checkSplit(bytes, count)) return std::move(*error);
    return Datagram{bytes, from.nl_pid};
}

enum class Progress { receiveMore, ended };

// What one run of an exchange has gathered so far.
struct DumpState {
    std::uint32_t sequence = 0;
    std::uint32_t ownPortId = 0;
    std::uint16_t expectedType = 0;
    bool interrupted = false;
};

// Applies the message rules to the messages of one datagram, in order, up to
// the first that ends or fails the exchange.
Outcome<Progress> takeMessages(const Datagram& datagram, DumpState& state, PayloadSink& sink) {
    if (datagram.senderPortId != 0) {
        return mismatch("Wrong sender portid ", datagram.senderPortId, 0);
    }
    const auto bytes = datagram.bytes;
    for (std::size_t offset = 0; bytes.size() - offset >= 16;) {
        const ReplyMessage message = messageAt(bytes.subspan(offset));
        offset += alignTo4(message.length);
        if (message.sequence != state.sequence) {
            return mismatch("Wrong Seq nr ", message.sequence, state.sequence);
        }
        // Answers to this socket carry its port id; anything else does not
        // answer this request.
        if (message.portId != state.ownPortId) continue;
        if ((message.flags & NLM_F_DUMP_INTR) != 0) state.interrupted = true;
        if (message.type == NLMSG_DONE && message.payload.empty()) return Progress::ended;
        if (message.type == NLMSG_DONE || message.type == NLMSG_ERROR) {
            if (message.payload.size() < 4) return systemError(EINVAL);
            // The kernel sends the negated error number; 0 acknowledges.
            const auto code = wire::read<std::int32_t>(message.payload, 0);
            if (code == 0) return Progress::ended;
            return systemError(static_cast<int>(-static_cast<std::int64_t>(code)));
        }
        if (message.type != state.expectedType) continue;
        sink.takePayload(message.payload);
        if ((message.flags & NLM_F_MULTI) == 0) return Progress::ended;
    }
    return Progress::receiveMore;
}

// A receive buffer of `size` bytes whose storage reaches up to 3 bytes
// beyond it, for the view of a datagram aligned to 4.
std::unique_ptr<std::uint8_t[]> receiveBuffer(std::size_t size) {
    return std::make_unique_for_overwrite<std::uint8_t[]>(alignTo4(size));
}

// Reads the reply to the request of `sequence`, already sent on `socket`,
// to its end, receiving into `buffer`; a datagram that did not fit ends it
// unfinished. `portId` is the socket's own port id, read after the first
// send on the socket.
std::variant<MaybeError, Truncated> receiveReply(const RouteSocket& socket,
                                                 std::optional<std::uint32_t>& portId,
                                                 std::uint32_t sequence, std::uint16_t expectedType,
                                                 PayloadSink& sink,
                                                 std::span<std::uint8_t> buffer) {
    if (!portId) {
        auto own = localPortId(socket);
        if (auto* error = std::get_if<QueryError>(&own)) return std::move(*error);
        portId = std::get<std::uint32_t>(own);
    }

    DumpState state{sequence, *portId, expectedType, false};
    for (;;) {
        auto received = receiveMessages(socket, buffer);
        if (auto* error = std::get_if<QueryError>(&received)) return std::move(*error);
        if (auto* truncated = std::get_if<Truncated>(&received)) return *truncated;
        auto progress = takeMessages(std::get<Datagram>(received), state, sink);
        if (auto* error = std::get_if<QueryError>(&progress)) return std::move(*error);
        if (std::get<Progress>(progress) == Progress::ended) break;
    }
    if (state.interrupted) return interruptedDumpError();
    return std::nullopt;
}

std::variant<MaybeError, Truncated> sendAndReceive(const RouteSocket& socket,
                                                   std::optional<std::uint32_t>& portId,
                                                   RequestMessage& request,
                                                   std::uint16_t expectedType, PayloadSink& sink,
                                                   std::span<std::uint8_t> buffer) {
    if (auto error = sendRequest(socket, request)) return std::move(*error);
    return receiveReply(socket, portId, request.sequence, expectedType, sink, buffer);
}

// One run of the exchange on a socket of its own.
std::variant<MaybeError, Truncated> runOnce(RequestMessage& request, int protocol,
                                            std::uint16_t expectedType, PayloadSink& sink,
                                            SocketCalls& calls, std::span<std::uint8_t> buffer) {
    sink.startRun();
    auto opened = openRouteSocket(calls, protocol);
    if (auto* error = std::get_if<QueryError>(&opened)) return std::move(*error);
    std::optional<std::uint32_t> portId;
    return sendAndReceive(std::get<RouteSocket>(opened), portId, request, expectedType, sink,
                          buffer);
}

// A dump cannot resume a datagram cut short, so it starts over with a buffer
// that fits; the kernel sizes datagrams by the largest message, so the next
// run fits unless a link grew meanwhile.
MaybeError rerunWhileTruncated(std::variant<MaybeError, Truncated> outcome, RequestMessage& request,
                               int protocol, std::uint16_t expectedType, PayloadSink& sink,
                               SocketCalls& calls) {
    std::unique_ptr<std::uint8_t[]> larger;
    while (auto* truncated = std::get_if<Truncated>(&outcome)) {
        const std::size_t size = truncated->length;
        larger = receiveBuffer(size);
        request.sequence = nextSequence();
        outcome = runOnce(request, protocol, expectedType, sink, calls, {larger.get(), size});
    }
    return std::get<MaybeError>(std::move(outcome));
}

}  // namespace

MaybeError exchange(RequestMessage& request, int protocol, std::uint16_t expectedType,
                    PayloadSink& sink, SocketCalls& calls) {
    const auto buffer = receiveBuffer(receiveBufferSize);
    return rerunWhileTruncated(
        runOnce(request, protocol, expectedType, sink, calls, {buffer.get(), receiveBufferSize}),
        request, protocol, expectedType, sink, calls);
}

ExchangeSession::ExchangeSession(int protocol, SocketCalls& calls)
    : protocol_(protocol), calls_(calls) {}

ExchangeSession::~ExchangeSession() = default;

MaybeError ExchangeSession::openIfClosed() {
    if (socket_) return std::nullopt;
    auto opened = openRouteSocket(calls_, protocol_);
    if (auto* error = std::get_if<QueryError>(&opened)) return std::move(*error);
    socket_ = std::make_unique<RouteSocket>(std::get<RouteSocket>(std::move(opened)));
    portId_.reset();
    return std::nullopt;
}

MaybeError ExchangeSession::exchange(RequestMessage& request, std::uint16_t expectedType,
                                     PayloadSink& sink) {
    sink.startRun();
    if (auto error = openIfClosed()) return error;
    const auto buffer = receiveBuffer(receiveBufferSize);
    auto outcome = sendAndReceive(*socket_, portId_, request, expectedType, sink,
                                  {buffer.get(), receiveBufferSize});
    if (std::holds_alternative<Truncated>(outcome) || std::get<MaybeError>(outcome)) {
        socket_.reset();
    }
    // The request starts over on a socket of its own, with a buffer that
    // fits its reply.
    return rerunWhileTruncated(std::move(outcome), request, protocol_, expectedType, sink, calls_);
}

std::vector<MaybeError> ExchangeSession::exchangeTogether(std::span<RequestMessage> requests,
                                                          std::uint16_t expectedType,
                                                          std::span<PayloadSink* const> sinks) {
    std::vector<MaybeError> outcomes(requests.size());
    const auto buffer = receiveBuffer(receiveBufferSize);
    std::size_t next = 0;
    // The kernel answers every request of a datagram while it is being
    // sent, and the answers wait in the socket's receive buffer until they
    // are read; 64 small answers fit there with room to spare.
    constexpr std::size_t together = 64;
    while (next < requests.size()) {
        const std::size_t end = std::min(requests.size(), next + together);
        if (auto error = openIfClosed()) {
            // Asking one at a time would only meet the same failure.
            for (; next < requests.size(); ++next)
                outcomes[next] = *error;
            return outcomes;
        }
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = next; i < end; ++i) {
            const std::span<const std::uint8_t> one = encodeRequest(requests[i]);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        if (sendBytes(*socket_, bytes)) {
            socket_.reset();
            break;
        }
        for (; next < end; ++next) {
            sinks[next]->startRun();
            auto outcome = receiveReply(*socket_, portId_, requests[next].sequence, expectedType,
                                        *sinks[next], {buffer.get(), receiveBufferSize});
            // A request that failed or whose reply did not fit may leave
            // the answers to the ones after it unread: the socket goes, and
            // they are asked again one at a time.
            if (std::holds_alternative<MaybeError>(outcome) && !std::get<MaybeError>(outcome)) {
                continue;
            }
            socket_.reset();
            if (auto* error = std::get_if<MaybeError>(&outcome)) {
                outcomes[next++] = std::move(*error);
            }
            break;
        }
        if (!socket_) break;
    }
    for (; next < requests.size(); ++next) {
        requests[next].sequence = nextSequence();
        outcomes[next] = exchange(requests[next], expectedType, *sinks[next]);
    }
    return outcomes;
}

}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
// One netlink request and its multi-part reply, on a socket of its own or
// on the socket of a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rtnetlink/query_error.h"
#include "rtnetlink/request.h"
#include "rtnetlink/socket_calls.h"

namespace linkreport::rtnetlink {

// Bounds each single send and each single receive, measured from the start
// of that step.
inline constexpr std::chrono::nanoseconds socketTimeout = std::chrono::seconds(60);

// Every exchange receives into a buffer of this size first; one whose dump
// brings a longer datagram starts over with a buffer that fits it.
inline constexpr std::size_t receiveBufferSize = 65536;

// Takes the accepted payloads of an exchange as they arrive, so that a query
// can decode or drop each one without the datagrams being kept.
class PayloadSink {
public:
    PayloadSink() = default;
    PayloadSink(const PayloadSink&) = delete;
    PayloadSink& operator=(const PayloadSink&) = delete;
    virtual ~PayloadSink() = default;

    // A run of the exchange begins. A run after the first brings the whole
    // dump again, so whatever the sink took before is to be dropped.
    virtual void startRun() = 0;
    // One accepted payload, valid only during the call.
    virtual void takePayload(std::span<const std::uint8_t> payload) = 0;
};

// Opens a netlink socket of `protocol`, sends `request`, and reads the dump
// to its end, accepting messages of `expectedType`. Every datagram is read
// whole, whatever its length: when one is longer than the buffer, the whole
// exchange is run again on a new socket, with the same request under the
// next sequence number (left in `request.sequence`) and a buffer that fits
// it, as many times as that takes. Each socket is closed on every path
// before the next one opens and before this returns.
//
// Each accepted payload goes to `sink`. Returns none, the interrupted-dump
// error (the sink then holds every payload of the dump), or a failure,
// after which whatever the sink took is not the dump's and is to be dropped.
MaybeError exchange(RequestMessage& request, int protocol, std::uint16_t expectedType,
                    PayloadSink& sink, SocketCalls& calls = systemSocketCalls());

class RouteSocket;

// A socket kept open for a series of requests, each sent when the one before
// has been answered and its reply read to the end under the rules of
// `exchange`. A caller with many small questions for one namespace is
// spared a socket of its own for each. The socket opens with the first
// request and closes with the session, or as soon as a request fails, so
// that nothing left of a failed request can meet the next one, which opens
// a new socket. A reply too long for the standard buffer is read again
// whole by an `exchange` of its own.
class ExchangeSession {
public:
    explicit ExchangeSession(int protocol, SocketCalls& calls = systemSocketCalls());
    ExchangeSession(const ExchangeSession&) = delete;
    ExchangeSession& operator=(const ExchangeSession&) = delete;
    ~ExchangeSession();

    // As `exchange`, on the session's socket.
    MaybeError exchange(RequestMessage& request, std::uint16_t expectedType, PayloadSink& sink);

    // Requests that each bring one answer (not dumps), sent together in
    // datagrams of up to 64 and answered in turn, each reply read to its
    // own sink (sinks[i] for requests[i]) under the rules of `exchange`.
    // Returns each request's outcome. When one fails or its reply does not
    // fit, the socket goes, and that one (unless it failed) and those after
    // it are made again one at a time, under new sequence numbers. When no
    // socket can be opened, every request not yet answered fails with that
    // error.
    std::vector<MaybeError> exchangeTogether(std::span<RequestMessage> requests,
                                             std::uint16_t expectedType,
                                             std::span<PayloadSink* const> sinks);

private:
    // Opens the session's socket unless it is open.
    MaybeError openIfClosed();

    int protocol_;
    SocketCalls& calls_;
    std::unique_ptr<RouteSocket> socket_;
    std::optional<std::uint32_t> portId_;
};

}  // namespace linkreport::rtnetlink

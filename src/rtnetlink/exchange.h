// SPDX-License-Identifier: MIT
// One netlink request and its multi-part reply, on a socket of its own.
#pragma once

#include <chrono>
#include <cstdint>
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

// The payloads of the accepted messages, in arrival order. Each payload views
// the one copy made of its datagram, which the result owns, so payloads stay
// valid for the life of the result (after the socket is closed) and move
// with it. The result cannot be copied, since copies would view the
// original's bytes.
struct ExchangeResult {
    ExchangeResult() = default;
    ExchangeResult(ExchangeResult&&) noexcept = default;
    ExchangeResult& operator=(ExchangeResult&&) noexcept = default;
    ExchangeResult(const ExchangeResult&) = delete;
    ExchangeResult& operator=(const ExchangeResult&) = delete;
    ~ExchangeResult() = default;

    std::vector<std::vector<std::uint8_t>> datagrams;
    std::vector<std::span<const std::uint8_t>> payloads;
    // None, a failure (and no payloads), or the interrupted-dump error with
    // every payload of the dump.
    MaybeError error;
};

// Opens a netlink socket of `protocol`, sends `request`, and reads the dump
// to its end, accepting messages of `expectedType`. Every datagram is read
// whole, whatever its length: when one is longer than the buffer, the whole
// exchange is run again on a new socket, with the same request under the
// next sequence number (left in `request.sequence`) and a buffer that fits
// it, as many times as that takes. Each socket is closed on every path
// before the next one opens and before this returns.
ExchangeResult exchange(RequestMessage& request, int protocol, std::uint16_t expectedType,
                        SocketCalls& calls = systemSocketCalls());

}  // namespace linkreport::rtnetlink

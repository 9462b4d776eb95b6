// SPDX-License-Identifier: MIT
#include "rtnetlink/request.h"

#include <linux/netlink.h>

#include <atomic>

#include "rtnetlink/wire.h"

namespace linkreport::rtnetlink {

namespace {

// Atomic, so threads building requests at the same time draw different numbers.
std::atomic<std::uint32_t> sequenceCounter{0};

}  // namespace

std::uint32_t nextSequence() {
    return sequenceCounter.fetch_add(1) + 1U;
}

// Reserving before resizing leaves 48 bytes free behind the zeroed header, so a short payload is
// appended without reallocating.
std::vector<std::uint8_t> headerRoom() {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(64);
    bytes.resize(16);
    return bytes;
}

RequestMessage newRequest(std::uint16_t type, std::uint16_t flags) {
    RequestMessage request;
    request.type = type;
    request.flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    request.sequence = nextSequence();
    return request;
}

// Adds no padding and leaves the length field alone, which encodeRequest derives from the final
// size.
void appendPayload(RequestMessage& request, std::span<const std::uint8_t> block) {
    request.bytes.insert(request.bytes.end(), block.begin(), block.end());
}

// Overwrites the header in place, so a request can be encoded again after its sequence number
// changes without touching the payload.
std::span<const std::uint8_t> encodeRequest(RequestMessage& request) {
    request.length = static_cast<std::uint32_t>(request.bytes.size());
    const std::span<std::uint8_t> header(request.bytes.data(), 16);
    wire::write(header, 0, request.length);
    wire::write(header, 4, request.type);
    wire::write(header, 6, request.flags);
    wire::write(header, 8, request.sequence);
    wire::write(header, 12, request.portId);
    return request.bytes;
}

}  // namespace linkreport::rtnetlink

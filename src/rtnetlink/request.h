// SPDX-License-Identifier: MIT
// Building and encoding netlink requests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace linkreport::rtnetlink {

// The bytes of a request before its payload: room for the header, with
// capacity for a family header and an attribute or two behind it.
std::vector<std::uint8_t> headerRoom();

// A request under construction: the five nlmsghdr fields and its bytes on
// the wire, which are room for the header followed by the payload blocks,
// one after the other, each already in wire form and a multiple of 4 bytes
// long. The header's bytes are written by encodeRequest, from the fields.
struct RequestMessage {
    std::uint32_t length = 16;
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t sequence = 0;
    std::uint32_t portId = 0;
    std::vector<std::uint8_t> bytes = headerRoom();
};

// The next sequence number of the process: 1 for its first request, then
// one more for each, wrapping at 2^32.
std::uint32_t nextSequence();

// A request of `type` with flags NLM_F_REQUEST | `flags`, the next sequence
// number, port id 0 and no payload.
RequestMessage newRequest(std::uint16_t type, std::uint16_t flags);

void appendPayload(RequestMessage& request, std::span<const std::uint8_t> block);

// Sets the length field and returns the header followed by the blocks. The
// bytes are the request's own and stay valid until it next changes.
std::span<const std::uint8_t> encodeRequest(RequestMessage& request);

}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
#include "rtnetlink/request.h"

#include <linux/netlink.h>

#include "rtnetlink/wire.h"

namespace linkreport::rtnetlink {

std::atomic<std::uint32_t> sequenceCounter{0};

std::uint32_t nextSequence() {
    // fetch_add returns the old value; the caller gets the new one.
    return sequenceCounter.fetch_add(1) + 1U;
}

RequestMessage newRequest(std::uint16_t type, std::uint16_t flags) {
    RequestMessage request;
    request.type = type;
    request.flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    request.sequence = nextSequence();
    // A family header and an attribute or two: room for them at once.
    request.blocks.reserve(3);
    return request;
}

void appendPayload(RequestMessage& request, std::span<const std::uint8_t> block) {
    request.blocks.emplace_back(block.begin(), block.end());
}

std::vector<std::uint8_t> encodeRequest(RequestMessage& request) {
    std::size_t length = 16;
    for (const auto& block : request.blocks)
        length += block.size();
    request.length = static_cast<std::uint32_t>(length);

    std::vector<std::uint8_t> out;
    out.reserve(length);
    wire::append(out, request.length);
    wire::append(out, request.type);
    wire::append(out, request.flags);
    wire::append(out, request.sequence);
    wire::append(out, request.portId);
    for (const auto& block : request.blocks)
        out.insert(out.end(), block.begin(), block.end());
    return out;
}

}  // namespace linkreport::rtnetlink

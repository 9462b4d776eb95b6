// SPDX-License-Identifier: MIT
// parseAddress on arbitrary payloads: every field of a decoded record comes
// from the payload or is its default, and every mask is a run of one-bits
// as long as its address.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <variant>

#include "fuzz_check.h"
#include "rtnetlink/address_dump.h"

using linkreport::fuzz::occursIn;
using namespace linkreport::rtnetlink;

namespace {

bool isPrefixMask(const std::vector<std::uint8_t>& mask) {
    bool ended = false;
    for (const std::uint8_t byte : mask) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool set = ((byte >> bit) & 1U) != 0;
            if (set && ended) {
                return false;
            }
            ended = ended || !set;
        }
    }
    return true;
}

// An absent network or mask passes. The size comparison comes before isPrefixMask, which would
// accept a run of ones of the wrong length.
bool wellFormed(const std::optional<Network>& network, std::span<const std::uint8_t> payload) {
    if (!network) {
        return true;
    }
    if (!occursIn(network->address, payload)) {
        return false;
    }
    return !network->mask || (network->mask->size() == network->address.size() &&
                              (network->address.size() == 4 || network->address.size() == 16) &&
                              isPrefixMask(*network->mask));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto result = parseAddress(payload);
    if (const auto* error = std::get_if<QueryError>(&result)) {
        FUZZ_CHECK(!error->text.empty() && !error->interruptedDump);
        return 0;
    }
    const auto& address = std::get<AddressRecord>(result);
    // Eight bytes cover the family at offset 0 and the index at 4..7; shorter inputs skip the
    // reads.
    if (size >= 8) {
        std::uint32_t index = 0;
        // Copied because the input need not be aligned for a 32-bit load.
        std::memcpy(&index, data + 4, 4);
        FUZZ_CHECK(address.family == data[0]);
        FUZZ_CHECK(address.linkIndex == static_cast<std::int64_t>(index));
    }
    FUZZ_CHECK(wellFormed(address.network, payload));
    return 0;
}

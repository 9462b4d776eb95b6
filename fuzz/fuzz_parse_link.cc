// SPDX-License-Identifier: MIT
// parseLink on arbitrary payloads: every field of a decoded record comes from
// the payload or is its default, and the header fields are read where the
// ifinfomsg puts them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>

#include "fuzz_check.h"
#include "rtnetlink/link_dump.h"

using linkreport::fuzz::fourBytesOccur;
using linkreport::fuzz::occursIn;
using namespace linkreport::rtnetlink;

// The payload decodes either to an error, which must carry a text and not claim an interrupted
// dump, or to a record whose fields are searched for in the payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto result = parseLink(payload);
    if (const auto* error = std::get_if<QueryError>(&result)) {
        FUZZ_CHECK(!error->text.empty() && !error->interruptedDump);
        return 0;
    }
    const auto& link = std::get<LinkRecord>(result);
    // Twelve bytes reach the end of the flags, the last header field read here: the index is at
    // 4..7, the flags at 8..11.
    if (size >= 12) {
        std::int32_t index = 0;
        std::uint32_t flags = 0;
        std::memcpy(&index, data + 4, 4);
        std::memcpy(&flags, data + 8, 4);
        FUZZ_CHECK(link.index == index);
        // Bit 0 of the flags is IFF_UP.
        FUZZ_CHECK(link.up == ((flags & 0x1U) != 0));
    }
    FUZZ_CHECK(occursIn(link.name, payload));
    // "device" is accepted without standing in the payload.
    FUZZ_CHECK(link.kind == "device" || occursIn(link.kind, payload));
    FUZZ_CHECK(occursIn(link.hardwareAddress, payload));
    // An address of zeros alone, such as 00:00:00:00:00:00, has to come back empty.
    FUZZ_CHECK(link.hardwareAddress.empty() ||
               std::any_of(link.hardwareAddress.begin(), link.hardwareAddress.end(),
                           [](std::uint8_t byte) { return byte != 0; }));
    FUZZ_CHECK(link.mtu == 0 || fourBytesOccur(link.mtu, payload));
    // This range makes the cast below lossless; 4294967297 would otherwise be cut to 1 and could
    // match by chance.
    FUZZ_CHECK(link.parentIndex >= 0 && link.parentIndex <= 0xffffffffLL);
    FUZZ_CHECK(link.parentIndex == 0 ||
               fourBytesOccur(static_cast<std::uint32_t>(link.parentIndex), payload));
    return 0;
}

// SPDX-License-Identifier: MIT
#include "rtnetlink/attributes.h"

#include <cerrno>

#include "rtnetlink/wire.h"

namespace linkreport::rtnetlink {

// Encodes single attributes into padded bytes of their own and collects a run into a list whose
// values still point into the caller's bytes.
std::vector<std::uint8_t> encodeAttribute(std::uint16_t type, std::span<const std::uint8_t> value) {
    std::vector<std::uint8_t> out;
    out.reserve(alignTo4(4 + value.size()));
    // The length leaves out the padding: a 5-byte value stores 9, though the result is 12 bytes
    // long.
    wire::append(out, static_cast<std::uint16_t>(4 + value.size()));
    wire::append(out, type);
    out.insert(out.end(), value.begin(), value.end());
    out.resize(alignTo4(out.size()), 0);
    return out;
}

AttributeList parseAttributes(std::span<const std::uint8_t> bytes) {
    AttributeList list;
    const bool whole = forEachAttribute(
        bytes, [&](const RouteAttribute& attribute) { list.attributes.push_back(attribute); });
    if (!whole) {
        // Attributes ahead of the fault were already collected, so they are dropped here.
        list.attributes.clear();
        list.error = systemError(EINVAL);
    }
    return list;
}

}  // namespace linkreport::rtnetlink

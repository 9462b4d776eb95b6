// SPDX-License-Identifier: MIT
// The rtnetlink attribute codec: encoding one attribute, and walking a run of
// attribute bytes.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtnetlink/query_error.h"
#include "rtnetlink/wire.h"

namespace linkreport::rtnetlink {

// Netlink lengths on the wire are multiples of 4.
constexpr std::size_t alignTo4(std::size_t length) {
    return (length + 3U) & ~std::size_t{3};
}

// One attribute. `type` is the whole 16-bit rta_type: flag bits such as
// NLA_F_NESTED are kept, so a nested-flagged type matches no plain type.
// `value` views the bytes it was parsed from; it is valid as long as they are.
struct RouteAttribute {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> value;
};

// The wire form of one attribute: rta_len (4 + value length), rta_type, the
// value, then zero bytes up to the next multiple of 4.
std::vector<std::uint8_t> encodeAttribute(std::uint16_t type, std::span<const std::uint8_t> value);

struct AttributeList {
    std::vector<RouteAttribute> attributes;
    MaybeError error;
};

// Splits `bytes` into attributes, in order. An rta_len below 4 or past the
// end fails the whole run with EINVAL and no attributes; fewer than 4 bytes
// left at the end are ignored.
AttributeList parseAttributes(std::span<const std::uint8_t> bytes);

// The same walk without collecting: calls `visit` with each attribute in
// order. False on a malformed run, after `visit` has seen the attributes
// before the fault; the failure is EINVAL.
template <typename Visit>
bool forEachAttribute(std::span<const std::uint8_t> bytes, Visit&& visit) {
    while (bytes.size() >= 4) {
        const auto length = wire::read<std::uint16_t>(bytes, 0);
        const auto type = wire::read<std::uint16_t>(bytes, 2);
        // A length below 4 wraps round to a value length past the end.
        const std::size_t valueLength = length - std::size_t{4};
        if (valueLength > bytes.size() - 4) return false;
        visit(RouteAttribute{type, bytes.subspan(4, valueLength)});
        // The last attribute may stand without its alignment bytes; the walk
        // then simply has nothing left.
        const std::size_t step = alignTo4(length);
        if (step >= bytes.size()) break;
        bytes = bytes.subspan(step);
    }
    return true;
}

}  // namespace linkreport::rtnetlink

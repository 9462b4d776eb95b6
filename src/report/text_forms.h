// SPDX-License-Identifier: MIT
// The texts the report makes of record fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rtnetlink/address_dump.h"

namespace linkreport::report {

// Each byte as two lower-case hex digits, joined by ":"; "" for no bytes.
std::string hardwareAddressText(std::span<const std::uint8_t> bytes);

// "a.b.c.d/len", or "<nil>" without a network or without a mask.
std::string networkText(const std::optional<rtnetlink::Network>& network);

// A link name made safe for a terminal: C0 controls, DEL, the C1 controls in
// their UTF-8 form, the characters that reorder or break a line (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, U+2028 and U+2029)
// and every byte outside a well-formed UTF-8 sequence are written as \xHH,
// one per byte, lower-case. Everything else is kept.
std::string escapeName(std::string_view name);

// The same texts appended to `out`, for a caller that composes a line in a
// buffer of its own, and a number in decimal.
void appendHardwareAddressText(std::string& out, std::span<const std::uint8_t> bytes);
void appendNetworkText(std::string& out, const std::optional<rtnetlink::Network>& network);
void appendEscapedName(std::string& out, std::string_view name);
// The escape of process names and paths in header lines.
void appendEscapedHeaderName(std::string& out, std::string_view name);
void appendDecimal(std::string& out, std::uint64_t value);

}  // namespace linkreport::report

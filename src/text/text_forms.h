// SPDX-License-Identifier: MIT
// The texts the report makes of record fields, each appended to the line
// its caller composes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rtnetlink/address_dump.h"
#include "rtnetlink/query_error.h"

namespace linkreport::report {

// Each byte as two lower-case hex digits, joined by ":"; "" for no bytes.
void appendHardwareAddressText(std::string& out, std::span<const std::uint8_t> bytes);

// "a.b.c.d/len", or "<nil>" without a network or without a mask.
void appendNetworkText(std::string& out, const std::optional<rtnetlink::Network>& network);

// An IPv6 network as RFC 5952 writes it, "2001:db8::2/64", host bits kept;
// "<nil>" without a network, without a mask or for another length.
void appendIpv6NetworkText(std::string& out, const std::optional<rtnetlink::Network>& network);

// A link name made safe for a terminal: C0 controls, DEL, the C1 controls in
// their UTF-8 form, the characters that reorder or break a line (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, U+2028 and U+2029),
// the invisible ones (U+00AD; the fillers U+115F, U+1160, U+3164 and U+FFA0;
// U+200B, U+2060 to U+2064 and U+FEFF), a combining mark with no kept
// character before it (at the start, or after an escape), the backslash, and
// every byte outside a well-formed UTF-8 sequence are written as \xHH, one
// per byte, lower-case. Everything else is kept, so replacing each \xHH by
// its byte gives the name back.
void appendEscapedName(std::string& out, std::string_view name);

// The name escape with "(", ")", "," and ":" also written as \xHH, for
// the process names and paths of a header, which those characters delimit.
void appendEscapedHeaderName(std::string& out, std::string_view name);

void appendDecimal(std::string& out, std::uint64_t value);

// The kernel's names of the IFA_F_* bits, as ip prints them, in bit order.
struct AddressFlagName {
    std::uint32_t flag;
    std::string_view name;
};
extern const std::span<const AddressFlagName> addressFlagNames;

// The name of IFA_F_* bit `flag`; "" for one not in addressFlagNames.
std::string_view addressFlagName(std::uint32_t flag);

// "Error listing links: REASON", without its newline: what every report
// says in place of a namespace's links when their dump failed.
std::string linkListErrorText(const rtnetlink::QueryError& error);

// "Error getting addresses: REASON", without its indent or newline: what
// every text report says where a namespace's address dump failed.
std::string addressErrorText(const rtnetlink::QueryError& error);

}  // namespace linkreport::report

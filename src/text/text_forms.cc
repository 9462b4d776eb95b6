// SPDX-License-Identifier: MIT
#include "text/text_forms.h"

#include <linux/if_addr.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

#include "styling/combining_marks.h"
#include "styling/utf8.h"

namespace linkreport::report {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The two lower-case hex digits of `byte`; returns the end.
char* writeHexByte(char* at, std::uint8_t byte) {
    *at++ = hexDigits[byte >> 4U];
    *at++ = hexDigits[byte & 0x0FU];
    return at;
}

void appendEscaped(std::string& out, std::uint8_t byte) {
    char text[4] = {'\\', 'x'};
    writeHexByte(text + 2, byte);
    out.append(text, sizeof text);
}

// A terminal acts on C0 and C1 controls and on DEL.
bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Characters that reorder the text after them (the bidirectional marks,
// embeddings, overrides and isolates) or end the line it is on (the line
// and paragraph separators), so that a report line no longer shows what it
// holds.
bool reordersOrBreaksLines(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Characters a terminal draws as nothing, or as blank space a name's own
// letters could hold: the soft hyphen, the Hangul fillers, the zero width
// space, the word joiner and invisible operators, and the byte order mark:
// "eth0" followed by U+200B looks like "eth0".
bool isInvisible(char32_t c) {
    return c == 0x00AD || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x200B ||
           (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// The backslash that starts every escape is itself escaped, so that a name
// holding the text "\x1b" cannot pass for one holding ESC.
bool mustEscape(char32_t c, std::string_view alsoEscaped) {
    return c == '\\' || isControl(c) || reordersOrBreaksLines(c) || isInvisible(c) ||
           (c < 0x80 && alsoEscaped.find(static_cast<char>(c)) != std::string_view::npos);
}

void appendEscapedText(std::string& out, std::string_view name, std::string_view alsoEscaped) {
    // Printable ASCII, which nearly every name is, has nothing to escape.
    if (std::all_of(name.begin(), name.end(), [&](char c) {
            return c >= 0x20 && c < 0x7F && c != '\\' &&
                   alsoEscaped.find(c) == std::string_view::npos;
        })) {
        out += name;
        return;
    }
    // Any local user with CAP_NET_ADMIN in some namespace can choose a link
    // name, and any user a process name, so none of these may reach the
    // terminal raw.
    bool afterKept = false;
    std::size_t at = 0;
    while (at < name.size()) {
        const styling::Utf8Sequence sequence = styling::decodeUtf8(name, at);
        const std::size_t length = sequence.length == 0 ? 1 : sequence.length;
        // A mark with no kept character before it would sit on the text in
        // front of the name, or on the last digit of an escape.
        const bool escaped = sequence.length == 0 || mustEscape(sequence.codePoint, alsoEscaped) ||
                             (!afterKept && styling::isCombiningMark(sequence.codePoint));
        if (escaped) {
            for (std::size_t i = 0; i < length; ++i) {
                appendEscaped(out, static_cast<std::uint8_t>(name[at + i]));
            }
        } else {
            out.append(name.substr(at, length));
        }
        afterKept = !escaped;
        at += length;
    }
}

}  // namespace

void appendHardwareAddressText(std::string& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // Two digits for every byte and a colon between two: the text is sized
    // once and written in place.
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * 3 - 1);
    char* at = out.data() + start;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) *at++ = ':';
        at = writeHexByte(at, bytes[i]);
    }
}

namespace {

// The number of leading one-bits of `mask`.
std::uint64_t prefixLengthOf(std::span<const std::uint8_t> mask) {
    std::uint64_t prefixLength = 0;
    for (const std::uint8_t byte : mask) {
        const int ones = std::countl_one(byte);
        prefixLength += static_cast<std::uint64_t>(ones);
        if (ones != 8) break;
    }
    return prefixLength;
}

}  // namespace

void appendNetworkText(std::string& out, const std::optional<rtnetlink::Network>& network) {
    // The address dump is asked for AF_INET only, so anything but four
    // address bytes is not a network this report can write.
    if (!network || !network->mask || network->address.size() != 4) {
        out += "<nil>";
        return;
    }
    const std::uint64_t prefixLength = prefixLengthOf(*network->mask);
    // The address, the slash and the prefix length composed here and
    // appended once; a hand-made mask may be longer than four bytes.
    char text[16 + 20];
    char* at = text;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) *at++ = '.';
        at = std::to_chars(at, std::end(text), network->address[i]).ptr;
    }
    *at++ = '/';
    at = std::to_chars(at, std::end(text), prefixLength).ptr;
    out.append(text, at);
}

void appendIpv6NetworkText(std::string& out, const std::optional<rtnetlink::Network>& network) {
    if (!network || !network->mask || network->address.size() != 16) {
        out += "<nil>";
        return;
    }
    const std::vector<std::uint8_t>& bytes = network->address;
    std::uint16_t groups[8];
    for (std::size_t i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8U | bytes[2 * i + 1]);
    // RFC 5952: the first longest run of two or more zero groups becomes
    // "::", and an IPv4-mapped address ends in dotted decimal.
    std::size_t runStart = 8;
    std::size_t runLength = 0;
    for (std::size_t i = 0; i < 8;) {
        std::size_t end = i;
        while (end < 8 && groups[end] == 0)
            ++end;
        if (end - i > runLength && end - i >= 2) {
            runStart = i;
            runLength = end - i;
        }
        i = end == i ? i + 1 : end;
    }
    const bool mapped = runStart == 0 && runLength == 5 && groups[5] == 0xFFFF;
    const std::size_t hexGroups = mapped ? 6 : 8;
    char text[64];
    char* at = text;
    for (std::size_t i = 0; i < hexGroups; ++i) {
        if (i == runStart) {
            *at++ = ':';
            *at++ = ':';
            i += runLength - 1;
            continue;
        }
        if (i != 0 && i != runStart + runLength) *at++ = ':';
        at = std::to_chars(at, std::end(text), groups[i], 16).ptr;
    }
    if (mapped) {
        *at++ = ':';
        for (std::size_t i = 12; i < 16; ++i) {
            if (i != 12) *at++ = '.';
            at = std::to_chars(at, std::end(text), bytes[i]).ptr;
        }
    }
    *at++ = '/';
    at = std::to_chars(at, std::end(text), prefixLengthOf(*network->mask)).ptr;
    out.append(text, at);
}

void appendEscapedName(std::string& out, std::string_view name) {
    appendEscapedText(out, name, {});
}

void appendEscapedHeaderName(std::string& out, std::string_view name) {
    // The characters that separate the header's paths and processes.
    appendEscapedText(out, name, "(),:");
}

void appendDecimal(std::string& out, std::uint64_t value) {
    char digits[20];
    char* const end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(std::begin(digits), end);
}

namespace {

constexpr AddressFlagName flagNames[] = {
    {IFA_F_SECONDARY, "secondary"},           {IFA_F_NODAD, "nodad"},
    {IFA_F_OPTIMISTIC, "optimistic"},         {IFA_F_DADFAILED, "dadfailed"},
    {IFA_F_HOMEADDRESS, "homeaddress"},       {IFA_F_DEPRECATED, "deprecated"},
    {IFA_F_TENTATIVE, "tentative"},           {IFA_F_PERMANENT, "permanent"},
    {IFA_F_MANAGETEMPADDR, "managetempaddr"}, {IFA_F_NOPREFIXROUTE, "noprefixroute"},
    {IFA_F_MCAUTOJOIN, "mcautojoin"},         {IFA_F_STABLE_PRIVACY, "stable-privacy"},
};

}  // namespace

const std::span<const AddressFlagName> addressFlagNames(flagNames);

std::string_view addressFlagName(std::uint32_t flag) {
    for (const AddressFlagName& each : flagNames) {
        if (each.flag == flag) return each.name;
    }
    return "";
}

std::string linkListErrorText(const rtnetlink::QueryError& error) {
    return "Error listing links: " + error.text;
}

std::string addressErrorText(const rtnetlink::QueryError& error) {
    return "Error getting addresses: " + error.text;
}

}  // namespace linkreport::report

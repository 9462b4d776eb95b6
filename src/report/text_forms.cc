// SPDX-License-Identifier: MIT
#include "report/text_forms.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <iterator>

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

// The digits of one byte's value, without the general machinery of
// to_chars; returns the end.
char* writeByteDecimal(char* at, std::uint8_t value) {
    if (value >= 100) *at++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *at++ = static_cast<char>('0' + value / 10 % 10);
    *at++ = static_cast<char>('0' + value % 10);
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

void appendNetworkText(std::string& out, const std::optional<rtnetlink::Network>& network) {
    // The address dump is asked for AF_INET only, so anything but four
    // address bytes is not a network this report can write.
    if (!network || !network->mask || network->address.size() != 4) {
        out += "<nil>";
        return;
    }
    std::uint64_t prefixLength = 0;
    for (const std::uint8_t byte : *network->mask) {
        const int ones = std::countl_one(byte);
        prefixLength += static_cast<std::uint64_t>(ones);
        if (ones != 8) break;
    }
    // The address, the slash and the prefix length composed here and
    // appended once; a hand-made mask may be longer than four bytes.
    char text[16 + 20];
    char* at = text;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) *at++ = '.';
        at = writeByteDecimal(at, network->address[i]);
    }
    *at++ = '/';
    at = std::to_chars(at, std::end(text), prefixLength).ptr;
    out.append(text, at);
}

void appendEscapedName(std::string& out, std::string_view name) {
    // Printable ASCII, which nearly every name is, has nothing to escape.
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
        out += name;
        return;
    }
    std::size_t at = 0;
    while (at < name.size()) {
        const styling::Utf8Sequence sequence = styling::decodeUtf8(name, at);
        // Any local user with CAP_NET_ADMIN in some namespace can choose a
        // link name, so none of these may reach the terminal raw.
        if (sequence.length == 0) {
            appendEscaped(out, static_cast<std::uint8_t>(name[at]));
            at += 1;
        } else if (isControl(sequence.codePoint) || reordersOrBreaksLines(sequence.codePoint)) {
            for (std::size_t i = 0; i < sequence.length; ++i) {
                appendEscaped(out, static_cast<std::uint8_t>(name[at + i]));
            }
            at += sequence.length;
        } else {
            out.append(name.substr(at, sequence.length));
            at += sequence.length;
        }
    }
}

void appendDecimal(std::string& out, std::uint64_t value) {
    char digits[20];
    char* const end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(std::begin(digits), end);
}

std::string hardwareAddressText(std::span<const std::uint8_t> bytes) {
    std::string text;
    appendHardwareAddressText(text, bytes);
    return text;
}

std::string networkText(const std::optional<rtnetlink::Network>& network) {
    std::string text;
    appendNetworkText(text, network);
    return text;
}

std::string escapeName(std::string_view name) {
    std::string text;
    text.reserve(name.size());
    appendEscapedName(text, name);
    return text;
}

void appendEscapedHeaderName(std::string& out, std::string_view name) {
    appendEscapedName(out, name);
}

}  // namespace linkreport::report

// SPDX-License-Identifier: MIT
#include "report/text_forms.h"

#include <bit>
#include <cstddef>

namespace linkreport::report {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, std::uint8_t byte) {
    out.push_back(hexDigits[byte >> 4U]);
    out.push_back(hexDigits[byte & 0x0FU]);
}

void appendEscaped(std::string& out, std::uint8_t byte) {
    out += "\\x";
    appendHexByte(out, byte);
}

// The length of the well-formed UTF-8 sequence that starts at `bytes[at]`,
// or 0 when none does. Overlong forms, surrogates, code points above
// U+10FFFF, stray continuation bytes and sequences cut short are all
// ill-formed; the second-byte ranges below are the ones that exclude them.
std::size_t sequenceLength(std::string_view bytes, std::size_t at) {
    const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byteAt(at);
    std::size_t length = 0;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() - at < length) return 0;
    const std::uint8_t second = byteAt(at + 1);
    if (second < secondLow || second > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        const std::uint8_t next = byteAt(at + i);
        if (next < 0x80 || next > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string hardwareAddressText(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text.push_back(':');
        appendHexByte(text, bytes[i]);
    }
    return text;
}

std::string networkText(const std::optional<rtnetlink::Network>& network) {
    // The address dump is asked for AF_INET only, so anything but four
    // address bytes is not a network this report can write.
    if (!network || !network->mask || network->address.size() != 4) return "<nil>";
    std::string text;
    for (std::size_t i = 0; i < network->address.size(); ++i) {
        if (i != 0) text.push_back('.');
        text += std::to_string(network->address[i]);
    }
    int prefixLength = 0;
    for (const std::uint8_t byte : *network->mask) {
        const int ones = std::countl_one(byte);
        prefixLength += ones;
        if (ones != 8) break;
    }
    text.push_back('/');
    text += std::to_string(prefixLength);
    return text;
}

std::string escapeName(std::string_view name) {
    std::string text;
    text.reserve(name.size());
    std::size_t at = 0;
    while (at < name.size()) {
        const std::size_t length = sequenceLength(name, at);
        const auto lead = static_cast<std::uint8_t>(name[at]);
        // A terminal acts on C0 and C1 controls and on DEL, so a link name
        // (which any local user with CAP_NET_ADMIN in some namespace can
        // choose) must not reach it raw.
        const bool control =
            (length == 1 && (lead < 0x20 || lead == 0x7F)) ||
            (length == 2 && lead == 0xC2 && static_cast<std::uint8_t>(name[at + 1]) <= 0x9F);
        if (length == 0) {
            appendEscaped(text, lead);
            at += 1;
        } else if (control) {
            for (std::size_t i = 0; i < length; ++i) {
                appendEscaped(text, static_cast<std::uint8_t>(name[at + i]));
            }
            at += length;
        } else {
            text.append(name.substr(at, length));
            at += length;
        }
    }
    return text;
}

}  // namespace linkreport::report

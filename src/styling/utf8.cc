// SPDX-License-Identifier: MIT
#include "styling/utf8.h"

#include <cstdint>

namespace linkreport::styling {

Utf8Sequence decodeUtf8(std::string_view text, std::size_t at) {
    constexpr Utf8Sequence illFormed{0, 0};
    const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byteAt(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t codePoint = 0;
    // The range of the second byte: narrower than 80..BF after E0, ED, F0
    // and F4, which is what rules out overlong forms, surrogates and values
    // above U+10FFFF without decoding them first.
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0FU;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07U;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return illFormed;
    }
    if (text.size() - at < length) return illFormed;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byteAt(i);
        const std::uint8_t low = i == 1 ? secondLow : 0x80;
        const std::uint8_t high = i == 1 ? secondHigh : 0xBF;
        if (next < low || next > high) return illFormed;
        codePoint = (codePoint << 6U) | (next & 0x3FU);
    }
    return {codePoint, length};
}

}  // namespace linkreport::styling

// SPDX-License-Identifier: MIT
#include "styling/display_width.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "styling/combining_marks.h"
#include "styling/utf8.h"

namespace linkreport::styling {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// The main blocks of East Asian Wide and Fullwidth characters. A short list
// rather than the full Unicode table: enough for the scripts and symbols a
// link name or note is likely to hold.
constexpr std::array<Range, 11> wideRanges{{
    {0x1100, 0x115F},    // Hangul Jamo initial consonants
    {0x2E80, 0x303E},    // CJK radicals to CJK symbols and punctuation
    {0x3040, 0xA4CF},    // Hiragana to Yi (U+303F, the half fill space, is narrow)
    {0xAC00, 0xD7A3},    // Hangul syllables
    {0xF900, 0xFAFF},    // CJK compatibility ideographs
    {0xFE30, 0xFE4F},    // CJK compatibility forms
    {0xFF00, 0xFF60},    // fullwidth forms
    {0xFFE0, 0xFFE6},    // fullwidth signs
    {0x1F300, 0x1F64F},  // pictographs and emoticons
    {0x1F900, 0x1F9FF},  // supplemental symbols and pictographs
    {0x20000, 0x3FFFD},  // CJK extension planes
}};

template <std::size_t N>
bool within(const std::array<Range, N>& ranges, char32_t c) {
    return std::ranges::any_of(
        ranges, [c](const Range& range) { return c >= range.first && c <= range.last; });
}

std::size_t cellsOf(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    if (c < 0x300) return 1;
    // Marks are drawn on the character before them; U+200B to U+200F are the
    // zero width space, the joiners and the direction marks.
    if (isCombiningMark(c) || (c >= 0x200B && c <= 0x200F)) return 0;
    if (within(wideRanges, c)) return 2;
    return 1;
}

// The length of the CSI sequence starting with ESC "[" at `at`: parameter
// and intermediate bytes, then one final byte. A sequence cut short by the
// end of the text runs to the end; one broken by any other byte ends just
// before it.
std::size_t csiLength(std::string_view text, std::size_t at) {
    std::size_t i = at + 2;
    while (i < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte >= 0x40 && byte <= 0x7E) return i + 1 - at;
        if (byte < 0x20 || byte > 0x3F) return i - at;
        ++i;
    }
    return i - at;
}

}  // namespace

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '\x1b' && at + 1 < text.size() && text[at + 1] == '[') {
            at += csiLength(text, at);
            continue;
        }
        const Utf8Sequence sequence = decodeUtf8(text, at);
        if (sequence.length == 0) {
            width += 1;
            at += 1;
            continue;
        }
        width += cellsOf(sequence.codePoint);
        at += sequence.length;
    }
    return width;
}

}  // namespace linkreport::styling

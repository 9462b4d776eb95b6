// SPDX-License-Identifier: MIT
#include "styling/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace linkreport::styling {
namespace {

// The sequence at the start of each text, at the edges of what is
// well-formed.
TEST(DecodeUtf8, DecodesOneWellFormedSequenceOrNone) {
    // A length of 0 means no well-formed sequence, and the code point is then 0 as well. Only the
    // length separates that from a real NUL, which has length 1. The NUL row passes its size
    // explicitly because a string_view made from the bare literal would end at the NUL. Some rows
    // differ from a valid one just in the second byte: E0 9F BF would decode to 0x7FF, which two
    // bytes can already express, so it is overlong.
    const struct {
        const char* name;
        std::string_view text;
        char32_t codePoint;
        std::size_t length;
    } cases[] = {
        {"NUL", std::string_view("\0x", 2), 0, 1},
        {"ASCII, rest ignored", "a\xff", U'a', 1},
        {"DEL", "\x7f", 0x7F, 1},
        {"lowest two-byte", "\xc2\x80", 0x80, 2},
        {"highest two-byte", "\xdf\xbf", 0x7FF, 2},
        {"lowest three-byte", "\xe0\xa0\x80", 0x800, 3},
        {"below the surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
        {"above the surrogates", "\xee\x80\x80", 0xE000, 3},
        {"line separator", "\xe2\x80\xa8", 0x2028, 3},
        {"highest three-byte", "\xef\xbf\xbf", 0xFFFF, 3},
        {"lowest four-byte", "\xf0\x90\x80\x80", 0x10000, 4},
        {"highest code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"stray continuation", "\x80", 0, 0},
        {"overlong two-byte lead C0", "\xc0\xaf", 0, 0},
        {"overlong two-byte lead C1", "\xc1\xbf", 0, 0},
        {"overlong three-byte", "\xe0\x9f\xbf", 0, 0},
        {"surrogate", "\xed\xa0\x80", 0, 0},
        {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0, 0},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
        {"lead F5", "\xf5\x80\x80\x80", 0, 0},
        {"lead FF", "\xff", 0, 0},
        {"cut short by the end", "\xe2\x80", 0, 0},
        {"cut short by ASCII", "\xe2\x80x", 0, 0},
        {"cut short by a lead byte", "\xf0\x9f\xc3\xa9", 0, 0},
        {"third byte out of range", "\xe2\x80\xc0", 0, 0},
    };
    for (const auto& c : cases) {
        const Utf8Sequence sequence = decodeUtf8(c.text, 0);
        EXPECT_EQ(sequence.codePoint, c.codePoint) << c.name;
        EXPECT_EQ(sequence.length, c.length) << c.name;
    }
}

TEST(DecodeUtf8, StartsAtTheGivenPosition) {
    // The sequences start at 0, 1, 3 and 6. Position 2 is inside a character, and the decoder must
    // report nothing there instead of stepping back to the lead byte. Position 6 holds a
    // three-byte lead with nothing after it, so reading must stop at the end.
    const std::string_view text = "a\xc3\xa9\xe6\xbc\xa2\xe6";
    EXPECT_EQ(decodeUtf8(text, 1).codePoint, 0xE9U);
    EXPECT_EQ(decodeUtf8(text, 1).length, 2U);
    EXPECT_EQ(decodeUtf8(text, 2).length, 0U);
    EXPECT_EQ(decodeUtf8(text, 3).codePoint, 0x6F22U);
    EXPECT_EQ(decodeUtf8(text, 3).length, 3U);
    EXPECT_EQ(decodeUtf8(text, 6).length, 0U);
}

}  // namespace
}  // namespace linkreport::styling

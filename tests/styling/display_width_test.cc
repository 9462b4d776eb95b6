// SPDX-License-Identifier: MIT
#include "styling/display_width.h"

#include <gtest/gtest.h>

#include <string>

namespace linkreport::styling {
namespace {

// Checks displayWidth, which gives the number of terminal columns a byte string takes up. One test
// builds its input from single code points through utf8, while the other passes raw bytes, so that
// it can hold escape sequences and malformed UTF-8 that utf8 would not produce. Both walk a table
// and use non-fatal expectations, so one run shows every row that is wrong.
std::string utf8(char32_t c) {
    std::string bytes;
    // The value is not validated: a surrogate would be encoded like its neighbours, so the tables
    // must pass real code points here and spell malformed input as bytes.
    if (c < 0x80) {
        bytes += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
        bytes += static_cast<char>(0xC0 | (c >> 6));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+65E5 splits into 6, 0x17 and 0x25, giving E6 97 A5.
        bytes += static_cast<char>(0xE0 | (c >> 12));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // U+1F300 splits into 0, 0x1F, 0x0C and 0, giving F0 9F 8C 80.
        bytes += static_cast<char>(0xF0 | (c >> 18));
        bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
    return bytes;
}

// One character each, at and just beyond the edges of the ranges; then the
// characters that names escape for reordering or breaking a line, which
// keep the widths they have in any other text; then marks of each kind
// beyond the combining blocks, and the last mark.
TEST(DisplayWidth, SingleCharacters) {
    // Neighbouring rows pin both sides of an edge: 0x2FF is 1 and 0x300 is 0, then 0x36F is 0 and
    // 0x370 is 1, so a range that is off by one fails a row.
    const struct {
        char32_t character;
        std::size_t width;
    } cases[] = {
        {U'a', 1},     {U'~', 1},    {0xE9, 1},    {0x85, 0},    {0x9F, 0},    {0xA0, 1},
        {0x2FF, 1},    {0x300, 0},   {0x36F, 0},   {0x370, 1},   {0x10FF, 1},  {0x1100, 2},
        {0x115F, 2},   {0x1160, 1},  {0x1AAF, 1},  {0x1AB0, 0},  {0x1ACE, 0},  {0x1ACF, 1},
        {0x1DBF, 1},   {0x1DC0, 0},  {0x1DFF, 0},  {0x200A, 1},  {0x200B, 0},  {0x200F, 0},
        {0x2010, 1},   {0x20CF, 1},  {0x20D0, 0},  {0x20F0, 0},  {0x20F1, 1},  {0x2100, 1},
        {0x2E7F, 1},   {0x2E80, 2},  {0x303E, 2},  {0x303F, 1},  {0x3040, 2},  {0x65E5, 2},
        {0xA4CF, 2},   {0xA4D0, 1},  {0xABFF, 1},  {0xAC00, 2},  {0xD7A3, 2},  {0xD7A4, 1},
        {0xF8FF, 1},   {0xF900, 2},  {0xFAFF, 2},  {0xFB00, 1},  {0xFE1F, 1},  {0xFE20, 0},
        {0xFE2F, 0},   {0xFE30, 2},  {0xFE4F, 2},  {0xFE50, 1},  {0xFEFF, 1},  {0xFF00, 2},
        {0xFF60, 2},   {0xFF61, 1},  {0xFFDF, 1},  {0xFFE0, 2},  {0xFFE6, 2},  {0xFFE7, 1},
        {0x1F2FF, 1},  {0x1F300, 2}, {0x1F64F, 2}, {0x1F650, 1}, {0x1F8FF, 1}, {0x1F900, 2},
        {0x1F9FF, 2},  {0x1FA00, 1}, {0x1FFFF, 1}, {0x20000, 2}, {0x3FFFD, 2}, {0x3FFFE, 1},
        {0x10FFFF, 1}, {0x061C, 1},  {0x200E, 0},  {0x2028, 1},  {0x2029, 1},  {0x202A, 1},
        {0x202E, 1},   {0x2066, 1},  {0x2069, 1},  {0x05B0, 0},  {0x0903, 0},  {0x20DD, 0},
        {0xE01EF, 0},  {0xE01F0, 1},
    };
    for (const auto& c : cases) {
        // The cast makes the stream print a number, in hex, rather than a character type.
        EXPECT_EQ(displayWidth(utf8(c.character)), c.width)
            << "U+" << std::hex << static_cast<unsigned>(c.character);
    }
}

TEST(DisplayWidth, Texts) {
    // Escape sequences take no columns, and one that is broken off ends before the byte that
    // breaks it: in "\x1b[1\xC3\xA9" the last two bytes still count as one character. Bytes that
    // form no valid UTF-8 count one column each, so "a\xE6\x97" is 1 + 2 = 3. The row with a NUL
    // gives its length explicitly, since a view made from the bare literal would stop after "a".
    const struct {
        const char* name;
        std::string_view text;
        std::size_t width;
    } cases[] = {
        {"empty", "", 0},
        {"ascii", "eth0 1500", 9},
        {"wide", "\xE6\x97\xA5\xE6\x9C\xAC", 4},
        {"base and combining mark", "e\xCC\x81", 1},
        {"control bytes", "\t\r\x01\x1f\x7f", 0},
        {"nul", std::string_view("a\0b", 3), 2},
        {"sgr sequences", "\x1b[1;38;5;63meth0\x1b[0m", 4},
        {"csi with intermediate byte", "\x1b[ qab", 2},
        {"other csi final", "\x1b[2Kab", 2},
        {"csi cut short at the end", "ab\x1b[12;", 2},
        {"csi broken by a control byte", "\x1b[1\nab", 2},
        {"csi broken by a non-ascii byte", "\x1b[1\xC3\xA9", 1},
        {"escape alone", "\x1b", 0},
        {"escape not followed by bracket", "\x1bx", 1},
        {"lone continuation byte", "\x80", 1},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", 4},
        {"overlong slash", "\xC0\xAF", 2},
        {"overlong three bytes", "\xE0\x80\xAF", 3},
        {"surrogate", "\xED\xA0\x80", 3},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 4},
        {"cut short at the end", "a\xE6\x97", 3},
        {"cut short by ascii", "\xE6\x97x", 3},
        {"valid after invalid", "\xFF\xE6\x97\xA5", 3},
    };
    // Failures show the row's name because the text itself may hold control bytes.
    for (const auto& c : cases)
        EXPECT_EQ(displayWidth(c.text), c.width) << c.name;
}

}  // namespace
}  // namespace linkreport::styling

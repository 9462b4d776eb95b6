// SPDX-License-Identifier: MIT
// The one UTF-8 decoder of the program: names are escaped and styled text is
// measured by the same notion of a well-formed sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace linkreport::styling {

struct Utf8Sequence {
    char32_t codePoint;
    // 1 to 4; 0 when no well-formed sequence starts at the position, and
    // `codePoint` is then 0.
    std::size_t length;
};

// The well-formed UTF-8 sequence that starts at `text[at]`, for `at` less
// than `text.size()`. Overlong forms, surrogates, code points above
// U+10FFFF, stray continuation bytes, invalid lead bytes and sequences cut
// short (by the end of the text or by any other byte) are ill-formed.
Utf8Sequence decodeUtf8(std::string_view text, std::size_t at);

}  // namespace linkreport::styling

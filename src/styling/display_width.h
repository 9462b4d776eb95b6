// SPDX-License-Identifier: MIT
// How many terminal cells a text takes, for padding multi-line styled text.
#pragma once

#include <cstddef>
#include <string_view>

namespace linkreport::styling {

// The display width of UTF-8 `text`: East Asian wide and fullwidth
// characters take two cells; combining marks (isCombiningMark), the
// zero-width characters U+200B to U+200F, control characters and CSI escape
// sequences (ESC "[" ... final byte) take none; every byte that is not part
// of a valid UTF-8 sequence takes one; everything else takes one.
std::size_t displayWidth(std::string_view text);

}  // namespace linkreport::styling

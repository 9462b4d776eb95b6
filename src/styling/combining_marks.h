// SPDX-License-Identifier: MIT
// Which characters are combining marks: drawn on the character before them,
// so they take no cell of their own and, with nothing before them, sit on
// whatever the line shows there.
#pragma once

namespace linkreport::styling {

// Whether `c` has the Unicode general category Mark (Mn, Mc or Me), as of
// Unicode 15.0.
bool isCombiningMark(char32_t c);

}  // namespace linkreport::styling

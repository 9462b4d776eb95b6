// SPDX-License-Identifier: MIT
// Lower-casing for comparison with ASCII keywords.
#pragma once

#include <string>
#include <string_view>

namespace linkreport::styling {

// `text` after the Unicode simple lower-case mapping, as far as it can
// matter for a comparison with an ASCII word: A-Z, U+0130 and U+212A become
// their ASCII lower case, and every other byte is kept as it is.
std::string lowerCaseForComparison(std::string_view text);

}  // namespace linkreport::styling

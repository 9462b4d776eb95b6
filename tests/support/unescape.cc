// SPDX-License-Identifier: MIT
#include "support/unescape.h"

#include <string_view>

namespace linkreport::testing {

// Copies plain bytes and decodes each escape in one pass from left to right, giving up at the
// first malformed one.
std::optional<std::string> unescapeName(std::string_view shown) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string name;
    for (std::size_t at = 0; at < shown.size(); ++at) {
        if (shown[at] != '\\') {
            name += shown[at];
            continue;
        }
        // The length test comes first, so the three reads past the backslash stay in range.
        if (shown.size() - at < 4 || shown[at + 1] != 'x') return std::nullopt;
        const std::size_t high = digits.find(shown[at + 2]);
        const std::size_t low = digits.find(shown[at + 3]);
        if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
        name += static_cast<char>(high << 4U | low);
        // Skips three characters, and the loop's increment takes the fourth.
        at += 3;
    }
    return name;
}

}  // namespace linkreport::testing

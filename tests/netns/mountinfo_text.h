// SPDX-License-Identifier: MIT
// The mountinfo form of a path, for tests and fuzz checks that write or
// recognise mountinfo lines: space, tab, newline and backslash as the
// kernel escapes them, in three octal digits.
#pragma once

#include <string>
#include <string_view>

namespace linkreport::testing {

inline std::string mountinfoEscaped(std::string_view path) {
    std::string out;
    for (const char c : path) {
        switch (c) {
            case ' ':
                out += "\\040";
                break;
            case '\t':
                out += "\\011";
                break;
            case '\n':
                out += "\\012";
                break;
            case '\\':
                out += "\\134";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace linkreport::testing

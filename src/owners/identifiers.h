// SPDX-License-Identifier: MIT
// The forms of the identifiers that cgroup paths and runtime files hold.
// Only identifiers of these forms are put into a path to be opened, so no
// "/" or ".." can reach one.
#pragma once

#include <algorithm>
#include <string_view>

namespace linkreport::owners {

inline bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Container and Podman pod IDs: 64 lower-case hex digits.
inline bool isContainerId(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), isLowerHex);
}

// Pod UIDs are UUIDs, or for static pods a hash in hex; either way nothing
// but hex digits and dashes.
inline bool isPodUid(std::string_view text) {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return isLowerHex(c) || c == '-'; });
}

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// The inverse of the reports' name escape, for tests and fuzz targets that
// check a printed name gives back the bytes it was made from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace linkreport::testing {

// `shown` with each \xHH (two lower-case hex digits) replaced by its byte;
// nullopt when a backslash starts anything else, which no escaped name
// holds.
std::optional<std::string> unescapeName(std::string_view shown);

}  // namespace linkreport::testing

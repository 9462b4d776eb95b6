// SPDX-License-Identifier: MIT
// What the fuzz targets share: an always-on check (fuzz builds may define
// NDEBUG, so assert() is no use) and a few byte-search helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

namespace linkreport::fuzz {

// Aborts, so libFuzzer and the replay tool both stop on the input.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                         \
    do {                                                              \
        if (!(condition)) {                                           \
            ::linkreport::fuzz::fail(#condition, __FILE__, __LINE__); \
        }                                                             \
    } while (false)

// Whether `part` occurs somewhere in `whole` as a run of bytes.
inline bool occursIn(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

inline bool occursIn(std::string_view part, std::span<const std::uint8_t> whole) {
    return std::search(whole.begin(), whole.end(), part.begin(), part.end(),
                       [](std::uint8_t byte, char c) {
                           return byte == static_cast<std::uint8_t>(c);
                       }) != whole.end();
}

// Whether the four bytes of `value`, in host order, occur in `whole`.
inline bool fourBytesOccur(std::uint32_t value, std::span<const std::uint8_t> whole) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    return occursIn(std::span<const std::uint8_t>(bytes), whole);
}

// Whether `part` views bytes inside `whole` (not merely equal ones).
inline bool liesWithin(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    if (part.empty()) {
        return true;
    }
    const auto* begin = whole.data();
    const auto* end = whole.data() + whole.size();
    return std::less_equal<>{}(begin, part.data()) &&
           std::less_equal<>{}(part.data() + part.size(), end);
}

}  // namespace linkreport::fuzz

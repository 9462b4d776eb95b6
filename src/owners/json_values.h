// SPDX-License-Identifier: MIT
// The one reader of the runtimes' JSON files: RapidJSON's SAX reader, in
// place and without recursion, which hands each string and integer to a
// visitor together with the keys and indices that lead to it. Nothing is
// kept but what the visitor keeps, the depth is capped, and the whole text
// is read, so that a key given twice is seen twice and the last one counts,
// as the runtimes' own decoders take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace linkreport::owners {

// Deeper than any runtime writes; what a hostile file costs stays small.
inline constexpr std::size_t jsonDepthCap = 64;

// One step towards a value: an object's member `key`, or element `index`
// of an array.
struct JsonStep {
    bool inArray = false;
    std::string key{};
    std::size_t index = 0;
};

// A string (`text`, which may hold NUL bytes) or an integer.
struct JsonScalar {
    std::optional<std::string_view> text{};
    std::optional<std::int64_t> integer{};
};

using JsonPath = std::span<const JsonStep>;
using JsonVisitor = std::function<void(JsonPath path, const JsonScalar& value)>;

// Whether `path` is exactly the members `keys`, an array's element at
// each "" of them.
bool isPath(JsonPath path, std::initializer_list<std::string_view> keys);

// Visits the values of `text`, which it overwrites; false, after any
// visits, when `text` is not one JSON value or nests deeper than the cap.
bool visitJson(std::string& text, const JsonVisitor& visit);

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// The mountinfo line is
//   ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTS
// with fields separated by single spaces. The kernel escapes exactly four
// bytes inside a field, as three octal digits: space \040, tab \011,
// newline \012 and backslash \134. Anything else after a backslash, and a
// bare tab, is not the kernel's, and the line is dropped rather than
// guessed at.

#include <sys/sysmacros.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "netns/namespaces.h"

namespace linkreport::netns {

namespace {

// Fields before the separator: ID, PARENT, MAJOR:MINOR, ROOT, MOUNTPOINT,
// OPTIONS. Fields after it: FSTYPE, SOURCE, SUPEROPTS.
constexpr std::size_t leadingFields = 6;
constexpr std::size_t trailingFields = 3;
constexpr std::size_t deviceField = 2;
constexpr std::size_t rootField = 3;
constexpr std::size_t mountPointField = 4;

// Splits `line` into `fields`, which keeps its storage from line to line.
void splitFields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t space = line.find(' ', start);
        if (space == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return;
        }
        fields.push_back(line.substr(start, space - start));
        start = space + 1;
    }
}

std::optional<char> escapedByte(std::string_view digits) {
    if (digits == "040") {
        return ' ';
    }
    if (digits == "011") {
        return '\t';
    }
    if (digits == "012") {
        return '\n';
    }
    if (digits == "134") {
        return '\\';
    }
    return std::nullopt;
}

std::optional<std::string> unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\t') {
            return std::nullopt;
        }
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        const auto byte = escapedByte(field.substr(i + 1, 3));
        if (!byte) {
            return std::nullopt;
        }
        out.push_back(*byte);
        i += 3;
    }
    return out;
}

std::optional<unsigned> decimal(std::string_view digits) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// "0:4", as the kernel writes st_dev: the device number stat gives.
std::optional<std::uint64_t> device(std::string_view field) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = decimal(field.substr(0, colon));
    const auto minor = decimal(field.substr(colon + 1));
    if (!major || !minor) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(::makedev(*major, *minor));
}

// "net:[4026531840]": decimal, no sign, no leading zero, not zero, within
// 64 bits.
std::optional<std::uint64_t> networkRootInode(std::string_view root) {
    constexpr std::string_view prefix = "net:[";
    if (!root.starts_with(prefix) || !root.ends_with(']')) {
        return std::nullopt;
    }
    const std::string_view digits = root.substr(prefix.size(), root.size() - prefix.size() - 1);
    if (digits.empty() || digits.front() < '1' || digits.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t inode = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return inode;
}

std::optional<NamespaceMount> parseLine(std::string_view line,
                                        std::vector<std::string_view>& fields) {
    splitFields(line, fields);
    std::size_t separator = leadingFields;
    while (separator < fields.size() && fields[separator] != "-") {
        ++separator;
    }
    if (separator + 1 + trailingFields != fields.size() || fields[separator + 1] != "nsfs") {
        return std::nullopt;
    }
    const auto inode = networkRootInode(fields[rootField]);
    const auto nsfs = device(fields[deviceField]);
    if (!inode || !nsfs) {
        return std::nullopt;
    }
    auto path = unescape(fields[mountPointField]);
    // A mount point is absolute; a relative one would be opened against the
    // working directory, and a NUL byte cannot be in a path at all.
    if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return NamespaceMount{*inode, std::move(*path), *nsfs};
}

}  // namespace

std::vector<NamespaceMount> parseMountinfo(std::string_view text) {
    std::vector<NamespaceMount> mounts;
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (auto mount = parseLine(line, fields)) {
            mounts.push_back(std::move(*mount));
        }
    }
    return mounts;
}

}  // namespace linkreport::netns

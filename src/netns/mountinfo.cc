// SPDX-License-Identifier: MIT
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/mountinfo.h"
#include "netns/namespaces.h"

namespace linkreport::netns {

namespace {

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

}  // namespace

std::optional<NamespaceMount> namespaceMountOf(const base::MountinfoFields& fields) {
    if (fields.type != "nsfs") {
        return std::nullopt;
    }
    const auto inode = networkRootInode(fields.root);
    const auto nsfs = base::mountDevice(fields.device);
    if (!inode || !nsfs) {
        return std::nullopt;
    }
    auto path = base::mountPointPath(fields.mountPoint);
    if (!path) {
        return std::nullopt;
    }
    return NamespaceMount{*inode, std::move(*path), *nsfs};
}

std::vector<NamespaceMount> parseMountinfo(std::string_view text) {
    std::vector<NamespaceMount> mounts;
    base::forEachMountinfoLine(text, [&mounts](const base::MountinfoFields& fields) {
        if (auto mount = namespaceMountOf(fields)) mounts.push_back(std::move(*mount));
    });
    return mounts;
}

}  // namespace linkreport::netns

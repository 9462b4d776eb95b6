// SPDX-License-Identifier: MIT
// The directories are walked down from the hierarchy's mount point by
// descriptor, each opened without following a symbolic link, so a rename
// or a link planted on the way cannot lead the walk elsewhere.

#include "owners/cgroup_trust.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "owners/files.h"

namespace linkreport::owners {

namespace {

// A mountinfo is a line per mount; a host has a few thousand.
constexpr std::size_t mountinfoCap = std::size_t{16} * 1024 * 1024;
// The inode of the initial cgroup namespace, fixed by the kernel
// (PROC_CGROUP_INIT_INO).
constexpr ino_t initialCgroupNamespace = 0xEFFFFFFBU;
// Above the kernel's largest pid_max, 2^22.
constexpr std::size_t processCap = std::size_t{1} << 23U;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// mountinfo's octal escapes of space, tab, newline and backslash; none for
// anything else after a backslash.
std::optional<std::string> unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        const std::string_view digits = field.substr(i + 1, 3);
        if (digits == "040") {
            out.push_back(' ');
        } else if (digits == "011") {
            out.push_back('\t');
        } else if (digits == "012") {
            out.push_back('\n');
        } else if (digits == "134") {
            out.push_back('\\');
        } else {
            return std::nullopt;
        }
        i += 3;
    }
    return out;
}

bool holds(const std::vector<std::string>& options, std::string_view option) {
    return std::find(options.begin(), options.end(), option) != options.end();
}

std::vector<std::string_view> componentsOf(std::string_view directory) {
    std::vector<std::string_view> components;
    for (const std::string_view component : split(directory, '/')) {
        if (!component.empty()) {
            components.push_back(component);
        }
    }
    return components;
}

// The verdict on the directories above the last of `directory`, walked
// down from the hierarchy's root at `mountPoint`.
CgroupVerdict walk(const std::string& mountPoint, std::string_view directory) {
    auto owned = [](int fd) -> CgroupVerdict {
        struct stat status {};
        if (::fstatat(fd, "", &status, AT_EMPTY_PATH) != 0) {
            return {std::nullopt, errno};
        }
        if (status.st_uid != 0) {
            return {status.st_uid, 0};
        }
        return {};
    };
    base::UniqueFd current(::open(mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        return {std::nullopt, errno};
    }
    const std::vector<std::string_view> components = componentsOf(directory);
    // The runtime's own directory, the last, is not looked at.
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (const CgroupVerdict verdict = owned(current.get());
            verdict.user || verdict.unverified != 0) {
            return verdict;
        }
        if (i + 1 == components.size()) {
            break;
        }
        if (const auto user = delegatedUser(components[i])) {
            return {user, 0};
        }
        if (components[i] == "..") {
            return {std::nullopt, ENOENT};
        }
        const std::string name(components[i]);
        base::UniqueFd next(
            ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return {std::nullopt, errno};
        }
        current = std::move(next);
    }
    return {};
}

// The directories above the last of `directory`, which are all a walk looks
// at: "" for the hierarchy's root itself, "/" for a directory just below
// it, "/docker/" for /docker/ID.
std::string parentKey(std::string_view directory) {
    const std::vector<std::string_view> components = componentsOf(directory);
    if (components.empty()) {
        return {};
    }
    std::string key = "/";
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        key += components[i];
        key += '/';
    }
    return key;
}

}  // namespace

CgroupVerdict combined(const CgroupVerdict& left, const CgroupVerdict& right) {
    if (left.user) {
        return left;
    }
    if (right.user) {
        return right;
    }
    return left.unverified != 0 ? left : right;
}

std::optional<uid_t> delegatedUser(std::string_view component) {
    constexpr std::string_view prefix = "user@";
    constexpr std::string_view suffix = ".service";
    if (component.size() <= prefix.size() + suffix.size() || !component.starts_with(prefix) ||
        !component.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view digits =
        component.substr(prefix.size(), component.size() - prefix.size() - suffix.size());
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return uid;
}

std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo) {
    std::vector<CgroupMount> mounts;
    for (const std::string_view line : split(mountinfo, '\n')) {
        // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTS
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 10 || separator - fields.begin() < 6 || fields.end() - separator != 4) {
            continue;
        }
        const std::string_view type = separator[1];
        if (type != "cgroup" && type != "cgroup2") {
            continue;
        }
        auto root = unescaped(fields[3]);
        auto mountPoint = unescaped(fields[4]);
        if (!root || !mountPoint || !mountPoint->starts_with('/') ||
            mountPoint->find('\0') != std::string::npos) {
            continue;
        }
        CgroupMount mount{std::move(*root), std::move(*mountPoint), type == "cgroup2", {}};
        for (const std::string_view option : split(separator[3], ',')) {
            mount.options.emplace_back(option);
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

const CgroupMount* mountOf(const std::vector<CgroupMount>& mounts, std::string_view hierarchy) {
    for (const CgroupMount& mount : mounts) {
        if (mount.root != "/" || mount.unified != hierarchy.empty()) {
            continue;
        }
        const std::vector<std::string_view> controllers = split(hierarchy, ',');
        if (mount.unified ||
            std::all_of(controllers.begin(), controllers.end(),
                        [&](std::string_view c) { return holds(mount.options, c); })) {
            return &mount;
        }
    }
    return nullptr;
}

void CgroupTrust::readMountTables() {
    read_ = true;
    struct stat space {};
    if (::stat((proc_ + "self/ns/cgroup").c_str(), &space) == 0 &&
        space.st_ino != initialCgroupNamespace) {
        namespaceError_ = ENOTSUP;
    }
    if (::stat((proc_ + "self/ns/user").c_str(), &space) == 0) {
        userNamespace_ = NamespaceId{space.st_dev, space.st_ino};
    }
    if (::stat((proc_ + "self/ns/mnt").c_str(), &space) == 0) {
        mountNamespaces_.emplace(space.st_dev, space.st_ino);
    }
    MountTable table;
    table.prefix = root_;
    std::string text;
    table.error = readFileAt(AT_FDCWD, (proc_ + "self/mountinfo").c_str(), mountinfoCap, text);
    if (table.error == 0) {
        table.mounts = parseCgroupMounts(text);
    }
    tables_.push_back(std::move(table));
}

bool CgroupTrust::readNextTable() {
    if (!processes_) {
        processes_.emplace();
        for (const std::string& name : directoryEntries(proc_, processCap)) {
            pid_t pid = 0;
            const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (error == std::errc{} && end == name.data() + name.size() && pid > 0) {
                processes_->push_back(pid);
            }
        }
        std::sort(processes_->begin(), processes_->end());
    }
    while (userNamespace_ && nextProcess_ < processes_->size()) {
        const std::string directory = proc_ + std::to_string((*processes_)[nextProcess_++]) + "/";
        struct stat space {};
        if (::stat((directory + "ns/user").c_str(), &space) != 0 ||
            NamespaceId{space.st_dev, space.st_ino} != *userNamespace_ ||
            ::stat((directory + "ns/mnt").c_str(), &space) != 0 ||
            !mountNamespaces_.emplace(space.st_dev, space.st_ino).second) {
            continue;
        }
        MountTable table;
        table.prefix = directory + "root";
        std::string text;
        table.error = readFileAt(AT_FDCWD, (directory + "mountinfo").c_str(), mountinfoCap, text);
        if (table.error == 0) {
            table.mounts = parseCgroupMounts(text);
        } else {
            // Another process of the namespace may still be read.
            mountNamespaces_.erase({space.st_dev, space.st_ino});
        }
        tables_.push_back(std::move(table));
        return true;
    }
    return false;
}

CgroupVerdict CgroupTrust::verdictOf(const CgroupPlace& place) {
    // Places with the same parent share a verdict: one walk for every
    // container under /docker, not one each.
    const CgroupPlace key{place.hierarchy, parentKey(place.directory)};
    if (const auto known = known_.find(key); known != known_.end()) {
        return known->second;
    }
    if (!read_) {
        readMountTables();
    }
    CgroupVerdict verdict{std::nullopt, namespaceError_ != 0 ? namespaceError_ : ENOENT};
    for (std::size_t i = 0; namespaceError_ == 0 && (i < tables_.size() || readNextTable()); ++i) {
        const MountTable& table = tables_[i];
        const CgroupMount* mount = mountOf(table.mounts, place.hierarchy);
        if (mount != nullptr) {
            verdict = walk(table.prefix + mount->mountPoint, place.directory);
            break;
        }
        if (table.error != 0) {
            verdict.unverified = table.error;
        }
    }
    known_.emplace(key, verdict);
    return verdict;
}

}  // namespace linkreport::owners

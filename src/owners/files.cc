// SPDX-License-Identifier: MIT
#include "owners/files.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "owners/parse.h"

namespace linkreport::owners {

namespace {

constexpr int fileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// The regular file open at `file` into `out`, as readFileAt reads.
int readOpened(const base::Opened& file, std::size_t cap, std::string& out, std::size_t* budget,
               struct stat* status) {
    if (!file.fd) {
        return file.error;
    }
    struct stat own {};
    struct stat& info = status != nullptr ? *status : own;
    if (::fstat(file.fd.get(), &info) != 0) {
        return errno;
    }
    if (!S_ISREG(info.st_mode)) {
        return EINVAL;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > cap) {
        return EFBIG;
    }
    if (budget != nullptr && size > *budget) {
        return ENOBUFS;
    }
    // /proc files say 0 and are read in pages.
    const int error =
        base::readAtMost(file.fd, std::max<std::size_t>(static_cast<std::size_t>(size) + 1, 4096),
                         cap, base::ReadEnd::atEndOfFile, out);
    if (budget != nullptr) {
        // A file that grew while read costs what was read.
        *budget -= std::min(*budget, out.size());
    }
    return error;
}

// One component beneath `directory`, never through a symbolic link. Where
// the kernel has no openat2, O_NOFOLLOW on a name without a "/" is the same.
base::Opened openComponent(int directory, const std::string& name, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags) | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    for (;;) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is variadic.
        const long fd = ::syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return {base::UniqueFd(static_cast<int>(fd)), 0};
        }
        if (errno == ENOSYS) {
            return base::openAt(directory, name.c_str(), flags | O_NOFOLLOW);
        }
        if (errno != EAGAIN && errno != EINTR) {
            return {base::UniqueFd(), errno};
        }
    }
}

// Whether someone other than root could have written what is open at
// `opened`; sets `writer` when so. A link is judged by its owner alone: its
// mode is always 0777 and it holds no ACL, and only who may write its
// directory, judged on the way, can replace it.
bool writtenByOthers(const base::Opened& opened, std::optional<uid_t>& writer) {
    struct stat status {};
    if (!opened.fd || ::fstat(opened.fd.get(), &status) != 0) {
        return false;
    }
    if (S_ISLNK(status.st_mode)) {
        writer = status.st_uid != 0 ? std::optional<uid_t>(status.st_uid) : std::nullopt;
    } else {
        writer = writerOtherThanRoot(opened.fd.get(), status);
    }
    return writer.has_value();
}

// The kernel follows 40 links in one lookup; the runtimes' paths need a few.
constexpr int linkCap = 32;

// The link `name` in `directory`, opened as itself so that its target is
// read from the very link judged; none when `name` is no link.
base::Opened linkAt(int directory, const std::string& name) {
    base::Opened link = base::openAt(directory, name.c_str(), O_PATH | O_NOFOLLOW);
    struct stat status {};
    if (!link.fd || ::fstat(link.fd.get(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return {};
    }
    return link;
}

// The target of the link open at `link`: 0, or the errno.
int linkTarget(const base::Opened& link, std::string& target) {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t size = ::readlinkat(link.fd.get(), "", buffer.data(), buffer.size());
    if (size < 0) {
        return errno;
    }
    if (static_cast<std::size_t>(size) == buffer.size()) {
        return ENAMETOOLONG;
    }
    target.assign(buffer.data(), static_cast<std::size_t>(size));
    return target.empty() ? ENOENT : 0;
}

// Where a walk beneath a root is: the directories from the root down, each
// held open and judged, and the components still to walk, the next last.
struct Walk {
    std::vector<base::UniqueFd> way;
    std::vector<std::string> left;
    int links = 0;

    void push(std::string_view path) {
        const std::vector<std::string_view> components = pathComponents(path);
        for (std::size_t i = components.size(); i-- > 0;) {
            left.emplace_back(components[i]);
        }
    }

    // A ".." of a link's target: never above the root.
    bool up() {
        if (way.size() == 1) {
            return false;
        }
        way.pop_back();
        return true;
    }

    // Through `name`, which `opened` failed to open, where it is a link:
    // none when it is not, else 0 or the errno. Only a link of root's is
    // followed, and only where `follows`.
    std::optional<int> throughLink(const base::Opened& opened, const std::string& name,
                                   bool follows, std::optional<uid_t>& writer) {
        // O_DIRECTORY says ENOTDIR of a link, O_NOFOLLOW ELOOP.
        if (opened.fd || (opened.error != ENOTDIR && opened.error != ELOOP)) {
            return std::nullopt;
        }
        const base::Opened link = linkAt(way.back().get(), name);
        if (!link.fd) {
            return std::nullopt;
        }
        if (!follows) {
            return ELOOP;
        }
        if (writtenByOthers(link, writer)) {
            return EPERM;
        }
        std::string target;
        const int error = ++links > linkCap ? ELOOP : linkTarget(link, target);
        if (error != 0) {
            return error;
        }
        if (target.starts_with('/')) {
            way.erase(way.begin() + 1, way.end());
        }
        push(target);
        return 0;
    }
};

// `relative` beneath `root` as openRootsBeneath says: the last component
// opened with `flags`, and a link there followed only without O_NOFOLLOW.
base::Opened openBeneath(int root, std::string_view relative, int flags,
                         std::optional<uid_t>& writer) {
    writer.reset();
    base::Opened top = base::openAt(root, ".", O_RDONLY | O_DIRECTORY);
    if (!top.fd || writtenByOthers(top, writer)) {
        return {base::UniqueFd(), top.fd ? EPERM : top.error};
    }
    const std::vector<std::string_view> components = pathComponents(relative);
    if (std::find(components.begin(), components.end(), "..") != components.end()) {
        return {base::UniqueFd(), ENOENT};
    }
    Walk walk;
    walk.way.push_back(std::move(top.fd));
    walk.push(relative);
    while (!walk.left.empty()) {
        const std::string name = std::move(walk.left.back());
        walk.left.pop_back();
        if (name == "." || (name == ".." && walk.up())) {
            continue;
        }
        if (name == "..") {
            return {base::UniqueFd(), EXDEV};
        }
        const bool last = walk.left.empty();
        base::Opened next =
            openComponent(walk.way.back().get(), name, last ? flags : O_RDONLY | O_DIRECTORY);
        const bool follows = !last || (flags & O_NOFOLLOW) == 0;
        if (const auto error = walk.throughLink(next, name, follows, writer)) {
            if (*error != 0) {
                return {base::UniqueFd(), *error};
            }
            continue;
        }
        if (writtenByOthers(next, writer)) {
            return {base::UniqueFd(), EPERM};
        }
        if (!next.fd || last) {
            return next;
        }
        walk.way.push_back(std::move(next.fd));
    }
    return {std::move(walk.way.back()), 0};
}

// The ACL entry tags of <sys/acl.h>, and the write permission.
constexpr std::uint16_t aclUser = 0x02;
constexpr std::uint16_t aclGroupObject = 0x04;
constexpr std::uint16_t aclGroup = 0x08;
constexpr std::uint16_t aclMask = 0x10;
constexpr std::uint16_t aclWrite = 0x02;
constexpr std::uint32_t aclVersion = 2;

}  // namespace

int readFileAt(int directory, const char* path, std::size_t cap, std::string& out,
               std::size_t* budget, struct stat* status) {
    out.clear();
    return readOpened(base::openAt(directory, path, fileFlags), cap, out, budget, status);
}

std::optional<std::optional<uid_t>> aclWriter(std::string_view acl, gid_t owningGroup) {
    // A little-endian u32 version, then entries of u16 tag, u16 permissions
    // and u32 ID.
    constexpr std::size_t entrySize = 8;
    std::uint32_t version = 0;
    if (acl.size() < sizeof version || (acl.size() - sizeof version) % entrySize != 0) {
        return std::nullopt;
    }
    std::memcpy(&version, acl.data(), sizeof version);
    if (le32toh(version) != aclVersion) {
        return std::nullopt;
    }
    struct Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    std::vector<Entry> entries;
    std::uint16_t mask = 0xFFFF;
    for (std::size_t at = sizeof version; at < acl.size(); at += entrySize) {
        Entry entry{};
        std::memcpy(&entry.tag, acl.data() + at, 2);
        std::memcpy(&entry.permissions, acl.data() + at + 2, 2);
        std::memcpy(&entry.id, acl.data() + at + 4, 4);
        entry = {le16toh(entry.tag), le16toh(entry.permissions), le32toh(entry.id)};
        if (entry.tag == aclMask) {
            mask = entry.permissions;
        }
        entries.push_back(entry);
    }
    std::optional<uid_t> writer;
    for (const Entry& entry : entries) {
        if ((entry.permissions & mask & aclWrite) == 0) {
            continue;
        }
        if (entry.tag == aclUser && entry.id != 0) {
            return std::optional<uid_t>(entry.id);
        }
        // The owning group's entry carries no ID of its own.
        if ((entry.tag == aclGroup && entry.id != 0) ||
            (entry.tag == aclGroupObject && owningGroup != 0)) {
            writer = anyUser;
        }
    }
    return std::optional<std::optional<uid_t>>(writer);
}

std::optional<uid_t> writerOtherThanRoot(int fd, const struct stat& status) {
    if (status.st_uid != 0) {
        return status.st_uid;
    }
    // Never more than a header and a few dozen entries.
    std::array<char, 4096> acl{};
    const ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", acl.data(), acl.size());
    std::optional<std::optional<uid_t>> byAcl;
    if (size > 0) {
        byAcl =
            aclWriter(std::string_view(acl.data(), static_cast<std::size_t>(size)), status.st_gid);
    }
    if (byAcl && *byAcl) {
        return *byAcl;
    }
    // With an ACL, the mode's group bits are its mask, which it has read.
    const bool byGroup = !byAcl && (status.st_mode & S_IWGRP) != 0 && status.st_gid != 0;
    if (byGroup || (status.st_mode & S_IWOTH) != 0) {
        return anyUser;
    }
    return std::nullopt;
}

int readRootsFileBeneath(int root, std::string_view relative, std::size_t cap, std::string& out,
                         std::optional<uid_t>& writer, std::size_t* budget, struct stat* status) {
    out.clear();
    return readOpened(openRootsBeneath(root, relative, writer), cap, out, budget, status);
}

base::Opened openRootsDirectoryBeneath(int root, std::string_view relative,
                                       std::optional<uid_t>& writer) {
    return openBeneath(root, relative, O_RDONLY | O_DIRECTORY, writer);
}

base::Opened openRootsBeneath(int root, std::string_view relative, std::optional<uid_t>& writer) {
    return openBeneath(root, relative, fileFlags, writer);
}

bool readProcFileAt(int procDirectory, const char* path, std::size_t cap, std::string& out) {
    out.clear();
    const base::Opened file = base::openAt(procDirectory, path, fileFlags);
    return file.fd &&
           base::readAtMost(file.fd, 4096, cap, base::ReadEnd::whenAReadLeavesRoom, out) == 0;
}

std::vector<std::string> directoryEntries(const std::string& path, std::size_t cap) {
    std::vector<std::string> entries;
    base::DirectoryEntries directory(AT_FDCWD, path.c_str(), O_NOFOLLOW);
    while (entries.size() < cap) {
        const auto name = directory.next();
        if (!name) {
            break;
        }
        if (*name != "." && *name != "..") {
            entries.emplace_back(*name);
        }
    }
    return entries;
}

std::vector<pid_t> processIds(const std::string& proc) {
    // Above the kernel's largest pid_max, 2^22.
    constexpr std::size_t processCap = std::size_t{1} << 23U;
    std::vector<pid_t> pids;
    for (const std::string& name : directoryEntries(proc, processCap)) {
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc{} && end == name.data() + name.size() && pid > 0) {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace linkreport::owners

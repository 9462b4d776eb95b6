// SPDX-License-Identifier: MIT
#include "owners/untrusted_files.h"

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
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/file_reads.h"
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

bool linked(int directory, const std::string& name) {
    struct stat status {};
    return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(status.st_mode);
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
        if (errno == ENOTDIR && linked(directory, name)) {
            // O_DIRECTORY says ENOTDIR of a link; the link is what refused.
            return {base::UniqueFd(), ELOOP};
        }
        if (errno != EAGAIN && errno != EINTR) {
            return {base::UniqueFd(), errno};
        }
    }
}

// Whether someone other than root could have written what is open at
// `opened`; sets `writer` when so.
bool writtenByOthers(const base::Opened& opened, std::optional<uid_t>& writer) {
    struct stat status {};
    if (!opened.fd || ::fstat(opened.fd.get(), &status) != 0) {
        return false;
    }
    writer = writerOtherThanRoot(opened.fd.get(), status);
    return writer.has_value();
}

// `relative` beneath `root`: each directory checked, the last component
// opened with `flags` and checked too.
base::Opened openBeneath(int root, std::string_view relative, int flags,
                         std::optional<uid_t>& writer) {
    writer.reset();
    base::Opened directory = base::openAt(root, ".", O_RDONLY | O_DIRECTORY);
    if (writtenByOthers(directory, writer)) {
        return {base::UniqueFd(), EPERM};
    }
    const std::vector<std::string_view> components = pathComponents(relative);
    for (std::size_t i = 0; directory.fd && i < components.size(); ++i) {
        if (components[i] == "..") {
            return {base::UniqueFd(), ENOENT};
        }
        const bool last = i + 1 == components.size();
        base::Opened next = openComponent(directory.fd.get(), std::string(components[i]),
                                          last ? flags : O_RDONLY | O_DIRECTORY);
        if (writtenByOthers(next, writer)) {
            return {base::UniqueFd(), EPERM};
        }
        directory = std::move(next);
    }
    return directory;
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
    return readOpened(openBeneath(root, relative, fileFlags, writer), cap, out, budget, status);
}

base::Opened openRootsDirectoryBeneath(int root, std::string_view relative,
                                       std::optional<uid_t>& writer) {
    return openBeneath(root, relative, O_RDONLY | O_DIRECTORY, writer);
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

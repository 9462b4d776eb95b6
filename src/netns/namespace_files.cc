// SPDX-License-Identifier: MIT
#include "netns/namespace_files.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace linkreport::netns::files {

using base::openAt;
using base::Opened;

bool vanished(int error) {
    return error == ENOENT || error == ESRCH;
}

NamespaceId idOf(const struct stat& status) {
    return NamespaceId{static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino)};
}

std::variant<NamespaceId, int> cachedIdAt(int directory, const char* name, bool follow) {
    struct statx status {};
    const int flags = AT_STATX_DONT_SYNC | (*name == '\0' ? AT_EMPTY_PATH : 0) |
                      (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(directory, name, flags, STATX_INO, &status) != 0) return errno;
    return NamespaceId{
        static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor)),
        static_cast<std::uint64_t>(status.stx_ino)};
}

std::optional<NamespaceId> networkNamespaceOf(const UniqueFd& fd) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is variadic.
    if (::ioctl(fd.get(), NS_GET_NSTYPE) != CLONE_NEWNET) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return std::nullopt;
    }
    return idOf(status);
}

Opened openProcess(pid_t pid) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is variadic.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0U);
    if (fd < 0) return {UniqueFd(), errno};
    return {UniqueFd(static_cast<int>(fd)), 0};
}

bool isNamespace(const UniqueFd& fd, const NamespaceId& id) {
    struct stat status {};
    return ::fstat(fd.get(), &status) == 0 && idOf(status) == id;
}

namespace {

Opened openAt2(int directory, const std::string& path, std::uint64_t flags) {
    open_how how{};
    how.flags = flags | O_PATH | O_CLOEXEC;
    // AT_FDCWD stands for this process's own root, which an absolute path
    // reaches as it is; any other root must hold the lookup inside it.
    const bool ownRoot = directory == AT_FDCWD;
    how.resolve = RESOLVE_NO_MAGICLINKS | (ownRoot ? 0 : RESOLVE_IN_ROOT);
    const std::string name = ownRoot ? "/" + path : path;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return {UniqueFd(static_cast<int>(fd)), 0};
        }
        // EAGAIN: a rename elsewhere in the mount namespace raced the
        // lookup, which the kernel will not trust; it is worth another go.
        if ((errno != EAGAIN && errno != EINTR) || attempt == 3) {
            return {UniqueFd(), errno};
        }
    }
}

}  // namespace

Opened lookUpInRoot(int root, std::string_view path) {
    while (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    // The kernel takes no path of PATH_MAX bytes or more; a longer one is
    // resolved in pieces, each ending at a slash, each from the directory
    // the one before it reached.
    constexpr std::size_t pieceLimit = PATH_MAX - 1;
    Opened directory;
    int from = root;
    while (path.size() > pieceLimit) {
        const std::size_t slash = path.substr(0, pieceLimit).rfind('/');
        if (slash == std::string_view::npos || slash == 0) {
            return {UniqueFd(), ENAMETOOLONG};
        }
        directory = openAt2(from, std::string(path.substr(0, slash)), O_DIRECTORY);
        if (!directory.fd) {
            return directory;
        }
        from = directory.fd.get();
        path.remove_prefix(slash + 1);
    }
    return openAt2(from, path.empty() ? std::string(".") : std::string(path), O_NOFOLLOW);
}

namespace {

// Whether nobody but root and this process's user can add, rename or
// remove an entry of `directory` (absolute) or of any directory on the way
// to it: each is owned by one of them, writable by nobody else, and no
// symbolic link. A mount point there is the mounted namespace or the file
// its owner left under it, and may be opened for real at once.
bool walkTrusted(std::string_view directory) {
    const auto trustedOne = [](const Opened& opened) {
        struct stat status {};
        if (!opened.fd || ::fstat(opened.fd.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return false;
        }
        const bool owner = status.st_uid == 0 || status.st_uid == ::geteuid();
        return owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    Opened current = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    if (!trustedOne(current)) {
        return false;
    }
    while (!directory.empty()) {
        const std::size_t slash = directory.find('/');
        const std::string name(directory.substr(0, slash));
        directory.remove_prefix(slash == std::string_view::npos ? directory.size() : slash + 1);
        if (name.empty()) {
            continue;
        }
        if (name == "." || name == "..") {
            return false;
        }
        current = openAt(current.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (!trustedOne(current)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool inTrustedDirectory(std::map<std::string, bool>& known, const std::string& path) {
    // A path the kernel would refuse whole is looked up in pieces instead.
    const std::size_t slash = path.rfind('/');
    if (path.size() >= PATH_MAX || slash == std::string::npos) {
        return false;
    }
    const std::string directory = path.substr(0, slash);
    auto found = known.find(directory);
    if (found == known.end()) {
        found = known.emplace(directory, walkTrusted(directory)).first;
    }
    return found->second;
}

Opened reopen(const std::string& procRoot, const UniqueFd& looked) {
    std::array<char, 16> number{};
    auto* const end = std::to_chars(number.begin(), number.end(), looked.get()).ptr;
    const std::string name(number.begin(), end);
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    Opened opened = openAt(AT_FDCWD, (procRoot + "/thread-self/fd/" + name).c_str(), flags);
    if (opened.error == ENOENT) {
        opened = openAt(AT_FDCWD, (procRoot + "/self/fd/" + name).c_str(), flags);
    }
    return opened;
}

std::optional<int> numberOf(std::string_view name) {
    if (name.empty() || name.front() < '0' || name.front() > '9' ||
        (name.front() == '0' && name.size() > 1)) {
        return std::nullopt;
    }
    int number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc{} || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return number;
}

}  // namespace linkreport::netns::files

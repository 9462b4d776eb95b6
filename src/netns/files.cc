// SPDX-License-Identifier: MIT
#include "netns/files.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <system_error>

namespace linkreport::netns::files {

Opened openAt(int directory, const char* path, int flags) {
    const int fd = ::openat(directory, path, flags | O_CLOEXEC);
    if (fd < 0) {
        return {UniqueFd(), errno};
    }
    return {UniqueFd(fd), 0};
}

bool vanished(int error) {
    return error == ENOENT || error == ESRCH;
}

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

std::pair<std::string, int> readBounded(const UniqueFd& fd, std::size_t limit) {
    std::string text;
    std::array<char, 4096> buffer{};
    while (text.size() < limit) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {std::move(text), errno};
        }
        if (got == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return {std::move(text), 0};
}

NamespaceId idOf(const struct stat& status) {
    return NamespaceId{static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<NamespaceId> identify(const UniqueFd& fd) {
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

namespace {

Opened openAt2(int directory, const std::string& path, std::uint64_t flags) {
    open_how how{};
    how.flags = flags | O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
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

Opened reopen(const std::string& procRoot, const UniqueFd& looked) {
    std::array<char, 16> number{};
    const auto end = std::to_chars(number.begin(), number.end(), looked.get()).ptr;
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

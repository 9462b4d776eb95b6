// SPDX-License-Identifier: MIT
#include "base/file_reads.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace linkreport::base {

Opened openAt(int directory, const char* path, int flags) {
    const int fd = ::openat(directory, path, flags | O_CLOEXEC);
    if (fd < 0) return {UniqueFd(), errno};
    return {UniqueFd(fd), 0};
}

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

int readAtMost(const UniqueFd& fd, std::size_t first, std::size_t cap, ReadEnd end,
               std::string& out) {
    out.resize(std::clamp<std::size_t>(first, 1, cap + 1));
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), out.data() + length, out.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            out.resize(std::min(length, cap));
            return error;
        }
        length += static_cast<std::size_t>(got);
        if (got == 0 || (end == ReadEnd::whenAReadLeavesRoom && length < out.size())) break;
        if (length == out.size()) {
            if (length > cap) break;
            out.resize(std::min(out.size() * 2, cap + 1));
        }
    }
    if (length > cap) {
        out.resize(cap);
        return EFBIG;
    }
    out.resize(length);
    return 0;
}

DirectoryEntries::DirectoryEntries(int parent, const char* name, int flags) {
    Opened opened = openAt(parent, name, flags | O_RDONLY | O_DIRECTORY);
    fd_ = std::move(opened.fd);
    error_ = opened.error;
}

std::optional<std::string_view> DirectoryEntries::next() {
    // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1),
    // then the name and its NUL.
    constexpr std::size_t nameOffset = 19;
    while (fd_) {
        if (offset_ >= filled_ && last_) {
            fd_ = UniqueFd();
            return std::nullopt;
        }
        if (offset_ >= filled_) {
            const long got = ::syscall(SYS_getdents64, fd_.get(), buffer_.data(), buffer_.size());
            if (got <= 0) {
                error_ = got < 0 ? errno : 0;
                fd_ = UniqueFd();
                return std::nullopt;
            }
            filled_ = static_cast<std::size_t>(got);
            offset_ = 0;
            // The kernel fills the buffer while the next entry fits: with
            // room left for the longest name, this is the last of them.
            last_ = buffer_.size() - filled_ >= nameOffset + NAME_MAX + 8;
        }
        std::uint16_t length = 0;
        std::memcpy(&length, buffer_.data() + offset_ + 16, sizeof length);
        if (length <= nameOffset || offset_ + length > filled_) {
            error_ = EIO;
            fd_ = UniqueFd();
            return std::nullopt;
        }
        const char* name = buffer_.data() + offset_ + nameOffset;
        offset_ += length;
        return std::string_view(name, ::strnlen(name, length - nameOffset));
    }
    return std::nullopt;
}

}  // namespace linkreport::base

// SPDX-License-Identifier: MIT
// The file reads every layer shares: opening with errors as values, one
// bounded read, and one directory lister.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace linkreport::base {

struct Opened {
    UniqueFd fd;
    int error = 0;
};

// openat with O_CLOEXEC; the errno on failure.
Opened openAt(int directory, const char* path, int flags);

// Running out of descriptors, for the process or the whole system.
bool outOfDescriptors(int error);

// Where a bounded read stops short of a read of nothing.
enum class ReadEnd {
    atEndOfFile,
    // A file the kernel hands out whole in one read (a /proc file): any read
    // that leaves room in the buffer had all of it.
    whenAReadLeavesRoom,
};

// All of `fd` from where it is into `out`, through a buffer of `first`
// bytes that doubles as it fills: 0, the errno of a read, or EFBIG past
// `cap` bytes. On a failure `out` holds the first bytes, at most `cap`.
int readAtMost(const UniqueFd& fd, std::size_t first, std::size_t cap, ReadEnd end,
               std::string& out);

// The names in a directory, "." and ".." among them, read with getdents64
// into a buffer of its own: no stream to allocate, for the thousands of
// directories one walk of /proc opens.
class DirectoryEntries {
public:
    // `name` under `parent`, opened with `flags` beside O_RDONLY |
    // O_DIRECTORY; error() says why when it could not be opened.
    DirectoryEntries(int parent, const char* name, int flags = 0);
    int fd() const { return fd_.get(); }
    int error() const { return error_; }
    // The next name, or none at the end or on an error (then error()).
    std::optional<std::string_view> next();

private:
    UniqueFd fd_;
    int error_ = 0;
    std::size_t offset_ = 0;
    std::size_t filled_ = 0;
    bool last_ = false;
    alignas(8) std::array<char, 8192> buffer_{};
};

}  // namespace linkreport::base

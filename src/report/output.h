// SPDX-License-Identifier: MIT
// Unbuffered writes to a descriptor that may be a terminal, a pipe, a file,
// non-blocking, full or closed.
#pragma once

#include <string_view>

namespace linkreport::report {

// Writes all of `bytes` with as many write calls as it takes: a partial
// write is continued, EINTR is repeated, and EAGAIN on a non-blocking
// descriptor waits until it is writable. Any other error abandons the
// write, and is returned (0 when everything was written); linkreport
// ignores it, linkreport-all fails on it.
int writeAll(int fd, std::string_view bytes);

}  // namespace linkreport::report

// SPDX-License-Identifier: MIT
#include "report/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace linkreport::report {

namespace {

// Blocks until `fd` takes more bytes; false when waiting itself failed.
// There is no deadline: a reader that is slow but alive gets the whole
// report.
bool waitWritable(int fd) {
    pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
    while (true) {
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // POLLERR or POLLHUP also end the wait; the next write then
            // reports the real error and the write is abandoned.
            if (waitWritable(fd)) continue;
        }
        // A write that moved nothing without an error would only repeat
        // itself, so it is abandoned like a failed one.
        return written < 0 ? errno : EIO;
    }
    return 0;
}

}  // namespace linkreport::report

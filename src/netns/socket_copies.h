// SPDX-License-Identifier: MIT
// The copying of other processes' sockets, done in a helper process of its
// own: whatever a copy turns out to be, closing it (a FUSE file's FLUSH, a
// lingering TCP socket) can block, so no copy ever enters this process, and
// nothing here ever waits for the helper to close one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/unique_fd.h"
#include "netns/namespaces.h"

namespace linkreport::netns {

// One descriptor of a process, which its link showed as the socket `inode`.
struct SocketRequest {
    int number = 0;
    std::uint64_t inode = 0;
};

struct SocketAnswer {
    // 0, or the errno of the step that failed: EBADF where the copy was no
    // longer the socket `inode`.
    int error = 0;
    NamespaceId space{};
    // The namespace itself, the first time this copier tells `space`.
    UniqueFd held{};
};

// Asks one helper, started at the first question, for the namespaces of
// sockets. The helper checks each copy (a socket, of the inode asked) before
// any other use, sends back the namespace it names, and keeps every copy
// open until it ends, once this copier is gone: it is never waited for.
class SocketCopier {
public:
    SocketCopier() = default;
    SocketCopier(const SocketCopier&) = delete;
    SocketCopier& operator=(const SocketCopier&) = delete;
    ~SocketCopier();

    // One answer per request, in order, for process `pidfd`.
    std::vector<SocketAnswer> namespacesOf(const UniqueFd& pidfd,
                                           std::span<const SocketRequest> requests);

    // The helper's pid while one runs, for the walk of /proc to pass over.
    pid_t helper() const { return helper_; }

private:
    int start();
    void abandon();
    int exchange(const UniqueFd& pidfd, std::span<const SocketRequest> requests,
                 std::vector<SocketAnswer>& answers);

    UniqueFd channel_;
    pid_t helper_ = 0;
    int startError_ = 0;
};

// The pids of the helpers of earlier copiers that still run: a process that
// copies nothing of the host's own, which the walk of /proc passes over.
std::vector<pid_t> helpersStillRunning();

}  // namespace linkreport::netns

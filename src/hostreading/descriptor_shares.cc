// SPDX-License-Identifier: MIT
#include "hostreading/descriptor_shares.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "base/unique_fd.h"

namespace linkreport::hostreport {

namespace {
constexpr std::size_t questionBatch = 64;
constexpr std::size_t heldOpenAtMost = 256;
// Discovery's walk, the sessions, the namespace held for the way home, the
// owners' files: a handful each, with room to spare.
constexpr std::size_t besideTheShares = 64;
}  // namespace

DescriptorShares descriptorShares() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    const std::size_t eighth = limit.rlim_cur / 8;
    return {std::clamp<std::size_t>(eighth, 1, questionBatch), std::min(heldOpenAtMost, eighth)};
}

void growDescriptorTable() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
    const DescriptorShares shares = descriptorShares();
    const std::size_t highest =
        std::min<std::size_t>(limit.rlim_cur - 1, shares.batch + shares.heldOpen + besideTheShares);
    // A copy of any standard descriptor at the highest number grows the
    // table to hold it; closing it leaves the table as grown.
    for (const int fd : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
        const base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(highest)));
        if (copy) return;
    }
}

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
#include "hostreport/descriptor_shares.h"

#include <sys/resource.h>

#include <algorithm>

namespace linkreport::hostreport {

namespace {
constexpr std::size_t questionBatch = 64;
constexpr std::size_t heldOpenAtMost = 256;
}  // namespace

DescriptorShares descriptorShares() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    const std::size_t eighth = limit.rlim_cur / 8;
    return {std::clamp<std::size_t>(eighth, 1, questionBatch), std::min(heldOpenAtMost, eighth)};
}

}  // namespace linkreport::hostreport

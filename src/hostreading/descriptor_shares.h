// SPDX-License-Identifier: MIT
// The reading's share of the descriptor limit, which discovery, going on
// meanwhile on another thread, shares too.
#pragma once

#include <cstddef>

namespace linkreport::hostreport {

// Each share is a fixed number, and no more than an eighth of the soft
// limit.
struct DescriptorShares {
    // Nsid questions go together in datagrams of at most this many, with a
    // namespace descriptor open for each.
    std::size_t batch = 1;
    // Descriptors held open from the visits for the current namespace's
    // questions.
    std::size_t heldOpen = 0;
};

// The shares of the soft RLIMIT_NOFILE; the smallest where it cannot be read.
DescriptorShares descriptorShares();

// Grows this process's descriptor table to hold what the shares and
// discovery can have open at once, for a caller that is still its only
// thread: the kernel grows a table that threads share only after an RCU
// grace period, some 20 ms in which every thread that opens waits.
void growDescriptorTable();

}  // namespace linkreport::hostreport

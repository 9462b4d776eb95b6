// SPDX-License-Identifier: MIT
// The descriptor table is grown before the reading thread starts, to hold
// what the shares can have open, so that it never grows while two threads
// share it.

#include "hostreading/descriptor_shares.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace linkreport::hostreport {
namespace {

// The FDSize line of /proc/self/status: how many descriptors the table
// holds now. 0 when it cannot be read.
long descriptorTableSize() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("FDSize:")) return std::strtol(line.c_str() + 7, nullptr, 10);
    }
    return 0;
}

TEST(DescriptorTableTest, IsGrownToHoldTheSharesOnce) {
    // A child with descriptors 0 to 2 alone starts with the kernel's
    // smallest table, as a program started by Python does.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::closefrom(3);
        const rlimit limit{1024, 1024};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        const long before = descriptorTableSize();
        growDescriptorTable();
        const DescriptorShares shares = descriptorShares();
        const long after = descriptorTableSize();
        if (before == 0) ::_exit(77);
        ::_exit(after > static_cast<long>(shares.batch + shares.heldOpen) && after > before ? 0
                                                                                            : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "/proc/self/status has no FDSize";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DescriptorTableTest, StaysWithinASmallLimit) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::closefrom(3);
        const rlimit limit{16, 16};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        growDescriptorTable();
        // Every descriptor it made is closed again.
        ::_exit(::fcntl(3, F_GETFD) == -1 && ::fcntl(15, F_GETFD) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <utility>
#include <vector>

namespace linkreport::base {
namespace {

// Records the descriptors it is asked to close.
struct RecordingClose {
    // Copies of the closer share one vector through this pointer, so the order of closes is kept
    // across owners.
    std::vector<int>* closed = nullptr;
    void operator()(int fd) const { closed->push_back(fd); }
};

using RecordedFd = BasicUniqueFd<RecordingClose>;

TEST(UniqueFdTest, EachDescriptorIsClosedOnceWhateverPathItsOwnerTakes) {
    std::vector<int> closed;
    const RecordingClose close{&closed};
    {
        RecordedFd kept(3, close);
        RecordedFd moved(std::move(kept));
        EXPECT_FALSE(kept);  // NOLINT(bugprone-use-after-move,hicpp-invalid-access-moved)
        EXPECT_EQ(moved.get(), 3);
        RecordedFd replaced(4, close);
        replaced = std::move(moved);
        // Taking over 3 must first close the 4 that `replaced` held; 3 itself is still open here.
        EXPECT_EQ(closed, std::vector<int>{4});
        RecordedFd reset(5, close);
        reset.reset();
        reset.reset();
        EXPECT_EQ(closed, (std::vector<int>{4, 5}));
        RecordedFd none;
        EXPECT_FALSE(none);
    }
    // Leaving the block closes 3, held by `replaced` since the second move; the emptied owners
    // must add nothing.
    EXPECT_EQ(closed, (std::vector<int>{4, 5, 3}));
}

TEST(UniqueFdTest, ClosesWithTheSystemByDefault) {
    int fd = -1;
    {
        const UniqueFd owned(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(owned);
        fd = owned.get();
        EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    }
    // The number outlives its owner, and F_GETFD fails with -1 on a descriptor that is no longer
    // open.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace linkreport::base

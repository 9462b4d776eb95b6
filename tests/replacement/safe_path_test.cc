// SPDX-License-Identifier: MIT
// placeOfFile over trees of the test's: where it arrives, what it cannot
// follow, and, as root, the steps from one user's hands to another's that
// it refuses.

#include "replacement/safe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scratch_directory.h"

namespace linkreport::replacement {
namespace {

constexpr unsigned user = 65534;

// What `place` says, as one line.
std::string said(const PlaceOfFile& place) {
    if (const auto* found = std::get_if<FilePlace>(&place)) return "place " + found->name;
    if (std::holds_alternative<NotRegularFile>(place)) return "not regular";
    if (const auto* unsafe = std::get_if<UnsafeStep>(&place)) {
        return "unsafe " + unsafe->from + " " + std::to_string(unsafe->fromOwner) + " -> " +
               unsafe->to + " " + std::to_string(unsafe->toOwner);
    }
    return "error " + std::to_string(std::get<PathError>(place).error);
}

struct PathCase {
    const char* path;
    std::string expected;
};

// The same tree for every case: dir/file, dir/sub/, and links.
void makeTree(const ScratchDirectory& s) {
    ASSERT_EQ(::mkdir(s.path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(s.path("dir/sub").c_str(), 0755), 0);
    s.write("dir/file", "x");
    ASSERT_EQ(::symlink("sub", s.path("dir/to-sub").c_str()), 0);
    ASSERT_EQ(::symlink("loop-b", s.path("loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", s.path("loop-b").c_str()), 0);
}

TEST(SafePathTest, FollowsAsTheKernelWould) {
    const ScratchDirectory scratch;
    makeTree(scratch);
    const PathCase cases[] = {
        {"dir/file", "place file"},
        {"dir/new", "place new"},
        {"dir//./sub/../file", "place file"},
        {"dir/to-sub/x", "place x"},
        {"dir/to-sub/../file", "place file"},
        {"dir/file/x", "error " + std::to_string(ENOTDIR)},
        {"dir/missing/x", "error " + std::to_string(ENOENT)},
        {"loop-a", "error " + std::to_string(ELOOP)},
        {"loop-a/x", "error " + std::to_string(ELOOP)},
        {"dir/sub", "not regular"},
        {"dir/to-sub", "not regular"},
        {"dir/", "not regular"},
        {"dir/..", "not regular"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(said(placeOfFile(scratch.path(c.path))), c.expected) << c.path;
    }
    EXPECT_EQ(said(placeOfFile("")), "error " + std::to_string(ENOENT));
}

// Where the place's descriptor points: the directory the file is in.
TEST(SafePathTest, HoldsTheDirectoryTheFileIsIn) {
    const ScratchDirectory scratch;
    makeTree(scratch);
    PlaceOfFile place = placeOfFile(scratch.path("dir/to-sub/x"));
    ASSERT_TRUE(std::holds_alternative<FilePlace>(place)) << said(place);
    struct stat held {};
    struct stat sub {};
    ASSERT_EQ(::fstat(std::get<FilePlace>(place).directory.get(), &held), 0);
    ASSERT_EQ(::stat(scratch.path("dir/sub").c_str(), &sub), 0);
    EXPECT_EQ(held.st_ino, sub.st_ino);
}

bool identityUserMap() {
    std::ifstream map("/proc/self/uid_map");
    const std::string text{std::istreambuf_iterator<char>(map), std::istreambuf_iterator<char>()};
    return text.find("4294967295") != std::string::npos;
}

// As root: a user's directories and links lead nowhere the user does not
// own, while root's lead anywhere.
TEST(SafePathTest, NeverPassesFromAUsersHandsToAnothers) {
    if (::geteuid() != 0 || !identityUserMap())
        GTEST_SKIP() << "needs root of the initial user namespace";
    const ScratchDirectory scratch;
    const auto give = [&](const char* relative) {
        ASSERT_EQ(::lchown(scratch.path(relative).c_str(), user, user), 0) << relative;
    };
    ASSERT_EQ(::mkdir(scratch.path("root").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(scratch.path("home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(scratch.path("home/own").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(scratch.path("home/roots").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(scratch.path("home/others").c_str(), 0755), 0);
    give("home");
    give("home/own");
    ASSERT_EQ(::lchown(scratch.path("home/others").c_str(), user - 1, user - 1), 0);
    ASSERT_EQ(::symlink(scratch.path("root").c_str(), scratch.path("home/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../root", scratch.path("home/rel").c_str()), 0);
    ASSERT_EQ(::symlink("own", scratch.path("home/mine").c_str()), 0);
    ASSERT_EQ(::symlink(scratch.path("root/x").c_str(), scratch.path("home/x").c_str()), 0);
    ASSERT_EQ(::symlink("root", scratch.path("users-link").c_str()), 0);
    ASSERT_EQ(::symlink("home/own", scratch.path("roots-link").c_str()), 0);
    for (const char* link : {"home/abs", "home/rel", "home/mine", "home/x", "users-link"}) {
        give(link);
    }
    const std::string u = std::to_string(user);
    const PathCase cases[] = {
        {"home/abs/x", "unsafe abs " + u + " -> / 0"},
        {"home/rel/x", "unsafe rel " + u + " -> .. 0"},
        {"home/x", "unsafe x " + u + " -> / 0"},
        {"home/own/../../root/x", "unsafe .. " + u + " -> .. 0"},
        // A user's link in root's directory leads only to the user's.
        {"users-link/x", "unsafe users-link " + u + " -> root 0"},
        // Another user's directory in a user's is refused; root's is where
        // root put it, as Debian's /var/lib/prometheus/node-exporter is.
        {"home/others/x", "unsafe home " + u + " -> others " + std::to_string(user - 1)},
        {"home/roots/x", "place x"},
        {"home/roots/../../root/x", "unsafe .. " + u + " -> .. 0"},
        {"home/mine/x", "place x"},
        {"home/own/x", "place x"},
        {"roots-link/x", "place x"},
        {"root/x", "place x"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(said(placeOfFile(scratch.path(c.path))), c.expected) << c.path;
    }
}

}  // namespace
}  // namespace linkreport::replacement

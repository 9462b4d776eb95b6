// SPDX-License-Identifier: MIT
// FileReplacement in a directory of the test's: what it replaces, what it
// refuses, and which temporary files of killed writers it removes.

#include "replacement/file_replacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "scratch_directory.h"

namespace linkreport::replacement {
namespace {

int errorOf(const FileReplacement& file) {
    const auto* failed = std::get_if<PathError>(&file.problem());
    return failed != nullptr ? failed->error : -1;
}

void writeAll(const FileReplacement& file, const std::string& text) {
    ASSERT_EQ(::write(file.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(FileReplacementTest, ReplacesARegularFileWholeOnCommit) {
    const ScratchDirectory scratch;
    scratch.write("x.prom", "old\n");
    {
        const mode_t mask = ::umask(077);
        FileReplacement file(scratch.path("x.prom"));
        ::umask(mask);
        ASSERT_GE(file.fd(), 0) << errorOf(file);
        writeAll(file, "new\n");
        EXPECT_EQ(scratch.read("x.prom"), "old\n");
        EXPECT_EQ(scratch.names().size(), 2U);
        EXPECT_EQ(file.commit(), 0);
    }
    EXPECT_EQ(scratch.read("x.prom"), "new\n");
    EXPECT_EQ(scratch.names(), std::set<std::string>{"x.prom"});
    struct stat status {};
    ASSERT_EQ(::stat(scratch.path("x.prom").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644U);
}

TEST(FileReplacementTest, LeavesTheOldFileAndNoTemporaryWithoutCommit) {
    const ScratchDirectory scratch;
    scratch.write("x.prom", "old\n");
    {
        const FileReplacement file(scratch.path("x.prom"));
        ASSERT_GE(file.fd(), 0);
        writeAll(file, "half");
    }
    EXPECT_EQ(scratch.read("x.prom"), "old\n");
    EXPECT_EQ(scratch.names(), std::set<std::string>{"x.prom"});
}

TEST(FileReplacementTest, MakesAMissingFileAndFailsInAMissingDirectory) {
    const ScratchDirectory scratch;
    {
        FileReplacement file(scratch.path("x.prom"));
        ASSERT_GE(file.fd(), 0);
        EXPECT_EQ(file.commit(), 0);
    }
    EXPECT_EQ(scratch.names(), std::set<std::string>{"x.prom"});
    FileReplacement missing(scratch.path("missing/x.prom"));
    EXPECT_EQ(missing.fd(), -1);
    EXPECT_EQ(errorOf(missing), ENOENT);
    EXPECT_EQ(missing.commit(), ENOENT);
}

// A link at FILE stays, and the regular file it names is replaced, beside
// which the temporary file is made.
TEST(FileReplacementTest, ReplacesTheFileALinkNames) {
    const ScratchDirectory scratch;
    ASSERT_EQ(::mkdir(scratch.path("real").c_str(), 0755), 0);
    scratch.write("real/x.prom", "old\n");
    ASSERT_EQ(::symlink("real/x.prom", scratch.path("relative").c_str()), 0);
    ASSERT_EQ(::symlink(scratch.path("real/x.prom").c_str(), scratch.path("absolute").c_str()), 0);
    for (const char* link : {"relative", "absolute"}) {
        FileReplacement file(scratch.path(link));
        ASSERT_GE(file.fd(), 0) << link;
        EXPECT_EQ(scratch.names("real").size(), 2U) << link;
        writeAll(file, link);
        EXPECT_EQ(file.commit(), 0);
        struct stat status {};
        ASSERT_EQ(::lstat(scratch.path(link).c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << link;
        EXPECT_EQ(scratch.read("real/x.prom"), link);
    }
    EXPECT_EQ(scratch.names("real"), std::set<std::string>{"x.prom"});
}

struct RefusedCase {
    const char* name;
    // Makes what is at "target", or says why it cannot.
    std::function<std::string(const ScratchDirectory&)> make;
    const char* path;

    friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

std::string madeBy(int result) {
    return result == 0 ? "" : std::strerror(errno);
}

const RefusedCase refusedCases[] = {
    {"Fifo", [](const auto& s) { return madeBy(::mkfifo(s.path("target").c_str(), 0644)); },
     "target"},
    {"Directory", [](const auto& s) { return madeBy(::mkdir(s.path("target").c_str(), 0755)); },
     "target"},
    {"DirectorySlash",
     [](const auto& s) { return madeBy(::mkdir(s.path("target").c_str(), 0755)); }, "target/"},
    {"Dot", [](const auto&) { return std::string(); }, "."},
    {"Device",
     [](const auto& s) {
         if (::geteuid() != 0) return std::string("only root makes a device node");
         return madeBy(::mknod(s.path("target").c_str(), S_IFCHR | 0644, ::makedev(1, 3)));
     },
     "target"},
    {"Socket",
     [](const auto& s) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = s.path("target");
         if (path.size() >= sizeof(address.sun_path)) return std::string("path too long");
         path.copy(address.sun_path, path.size());
         const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
         ::close(fd);
         return madeBy(bound);
     },
     "target"},
    {"LinkToFifo",
     [](const auto& s) {
         return madeBy(::mkfifo(s.path("fifo").c_str(), 0644) != 0
                           ? -1
                           : ::symlink("fifo", s.path("target").c_str()));
     },
     "target"},
    {"LinkToDirectorySlash",
     [](const auto& s) {
         return madeBy(::mkdir(s.path("dir").c_str(), 0755) != 0
                           ? -1
                           : ::symlink("dir/", s.path("target").c_str()));
     },
     "target"},
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, MakesNothingAndChangesNothing) {
    const RefusedCase& c = GetParam();
    const ScratchDirectory scratch;
    if (const std::string why = c.make(scratch); !why.empty()) GTEST_SKIP() << why;
    const std::set<std::string> before = scratch.names();
    FileReplacement file(scratch.path(c.path));
    EXPECT_EQ(file.fd(), -1);
    EXPECT_TRUE(std::holds_alternative<NotRegularFile>(file.problem()));
    EXPECT_NE(file.commit(), 0);
    EXPECT_EQ(scratch.names(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedTest, ::testing::ValuesIn(refusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The temporary files of killed writers.

void age(const std::string& path) {
    const timespec old[2] = {{.tv_sec = std::time(nullptr) - 3600, .tv_nsec = 0},
                             {.tv_sec = std::time(nullptr) - 3600, .tv_nsec = 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

struct StaleCase {
    const char* name;
    const char* entry;
    // Makes `entry`; a lock it takes is held through `held`.
    std::function<std::string(const ScratchDirectory&, const std::string&, base::UniqueFd& held)>
        make;
    bool removed;

    friend void PrintTo(const StaleCase& c, std::ostream* out) { *out << c.name; }
};

std::string oldFile(const ScratchDirectory& s, const std::string& entry, base::UniqueFd& /*held*/) {
    s.write(entry, "killed writer\n");
    age(s.path(entry));
    return "";
}

const StaleCase staleCases[] = {
    {"OldAndUnlocked", ".x.prom.AbC123", oldFile, true},
    {"FreshOne", ".x.prom.AbC123",
     [](const auto& s, const auto& entry, auto&) {
         s.write(entry, "a writer that has not locked it yet\n");
         return std::string();
     },
     false},
    {"LockedByALiveWriter", ".x.prom.AbC123",
     [](const auto& s, const auto& entry, auto& held) {
         oldFile(s, entry, held);
         held = base::UniqueFd(::open(s.path(entry).c_str(), O_RDONLY | O_CLOEXEC));
         return madeBy(::flock(held.get(), LOCK_EX));
     },
     false},
    {"FiveLetters", ".x.prom.AbC12", oldFile, false},
    {"SevenLetters", ".x.prom.AbC1234", oldFile, false},
    {"NotALetter", ".x.prom.AbC12-", oldFile, false},
    {"AnotherName", ".y.prom.AbC123", oldFile, false},
    {"NoLeadingDot", "x.prom.AbC123", oldFile, false},
    {"LinkToAnOldFile", ".x.prom.AbC123",
     [](const auto& s, const auto& entry, auto& held) {
         oldFile(s, "elsewhere", held);
         const int linked = ::symlink(s.path("elsewhere").c_str(), s.path(entry).c_str());
         age(s.path(entry));
         return madeBy(linked);
     },
     false},
    {"Directory", ".x.prom.AbC123",
     [](const auto& s, const auto& entry, auto&) {
         const int made = ::mkdir(s.path(entry).c_str(), 0755);
         age(s.path(entry));
         return madeBy(made);
     },
     false},
    {"SecondNameOfAnotherFile", ".x.prom.AbC123",
     [](const auto& s, const auto& entry, auto& held) {
         oldFile(s, "elsewhere", held);
         return madeBy(::link(s.path("elsewhere").c_str(), s.path(entry).c_str()));
     },
     false},
    {"AnotherUsers", ".x.prom.AbC123",
     [](const auto& s, const auto& entry, auto& held) {
         if (::geteuid() != 0) return std::string("only root gives a file away");
         oldFile(s, entry, held);
         return madeBy(::lchown(s.path(entry).c_str(), 65534, 65534));
     },
     false},
};

class StaleTest : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleTest, OnlyAKilledWritersOwnFileIsRemoved) {
    const StaleCase& c = GetParam();
    const ScratchDirectory scratch;
    base::UniqueFd held;
    if (const std::string why = c.make(scratch, c.entry, held); !why.empty()) GTEST_SKIP() << why;
    const FileReplacement file(scratch.path("x.prom"));
    ASSERT_GE(file.fd(), 0);
    EXPECT_EQ(scratch.names().contains(c.entry), !c.removed);
}

INSTANTIATE_TEST_SUITE_P(Table, StaleTest, ::testing::ValuesIn(staleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A live writer's temporary file, however old, is locked, and stays.
TEST(FileReplacementTest, TwoWritersKeepEachOthersFiles) {
    const ScratchDirectory scratch;
    FileReplacement first(scratch.path("x.prom"));
    ASSERT_GE(first.fd(), 0);
    const std::set<std::string> made = scratch.names();
    ASSERT_EQ(made.size(), 1U);
    age(scratch.path(*made.begin()));
    FileReplacement second(scratch.path("x.prom"));
    ASSERT_GE(second.fd(), 0);
    EXPECT_EQ(scratch.names().size(), 2U);
    EXPECT_EQ(first.commit(), 0);
    EXPECT_EQ(second.commit(), 0);
    EXPECT_EQ(scratch.names(), std::set<std::string>{"x.prom"});
}

}  // namespace
}  // namespace linkreport::replacement

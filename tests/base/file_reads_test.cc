// SPDX-License-Identifier: MIT
#include "base/file_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <set>
#include <string>

namespace linkreport::base {
namespace {

// A directory of its own under the test's temporary directory.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "files_testXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        for (const std::string& name : made)
            ::unlink((directory + "/" + name).c_str());
        ::rmdir(directory.c_str());
    }

    void write(const std::string& name, const std::string& text) {
        const UniqueFd fd(::open((directory + "/" + name).c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        made.insert(name);
    }

    UniqueFd open(const std::string& name) {
        return std::move(openAt(AT_FDCWD, (directory + "/" + name).c_str(), O_RDONLY).fd);
    }

    std::string directory;
    std::set<std::string> made;
};

TEST_F(FilesTest, ReadsWholeFilesUpToTheCapAndNoFilePastIt) {
    const struct {
        std::size_t size;
        std::size_t first;
        std::size_t cap;
        int error;
    } cases[] = {
        {0, 16, 16, 0},     {16, 16, 16, 0},           {17, 16, 16, EFBIG},
        {5000, 1, 8192, 0}, {5000, 4096, 4999, EFBIG},
    };
    for (const auto& c : cases) {
        const std::string text(c.size, 'x');
        write("file", text);
        std::string out = "left over";
        const int error = readAtMost(open("file"), c.first, c.cap, ReadEnd::atEndOfFile, out);
        EXPECT_EQ(error, c.error) << c.size << " bytes, cap " << c.cap;
        // Past the cap, what was read is cut to it.
        EXPECT_EQ(out, text.substr(0, c.cap)) << c.size << " bytes, cap " << c.cap;
    }
}

TEST_F(FilesTest, ReadOfAProcFileEndsWhenAReadLeavesRoom) {
    std::string out;
    const UniqueFd comm = std::move(openAt(AT_FDCWD, "/proc/self/comm", O_RDONLY).fd);
    ASSERT_TRUE(comm);
    EXPECT_EQ(readAtMost(comm, 256, 256, ReadEnd::whenAReadLeavesRoom, out), 0);
    EXPECT_TRUE(out.ends_with('\n'));
    EXPECT_LE(out.size(), 17U);
}

TEST_F(FilesTest, ReadErrorIsItsErrno) {
    std::string out;
    const UniqueFd fd = std::move(openAt(AT_FDCWD, directory.c_str(), O_RDONLY).fd);
    EXPECT_EQ(readAtMost(fd, 16, 16, ReadEnd::atEndOfFile, out), EISDIR);
    EXPECT_EQ(out, "");
}

TEST_F(FilesTest, ListsEveryNameAndRefusesALinkWhereAskedTo) {
    write("a", "");
    write("b", "");
    ASSERT_EQ(::symlink(directory.c_str(), (directory + "/link").c_str()), 0);
    made.insert("link");
    std::set<std::string> names;
    DirectoryEntries entries(AT_FDCWD, directory.c_str());
    while (const auto name = entries.next())
        names.emplace(*name);
    EXPECT_EQ(entries.error(), 0);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b", "link"}));

    DirectoryEntries followed(AT_FDCWD, (directory + "/link").c_str());
    EXPECT_EQ(followed.error(), 0);
    DirectoryEntries refused(AT_FDCWD, (directory + "/link").c_str(), O_NOFOLLOW);
    // With O_DIRECTORY the kernel says ENOTDIR of a final link it may not follow.
    EXPECT_EQ(refused.error(), ENOTDIR);
    EXPECT_FALSE(refused.next());
    DirectoryEntries missing(AT_FDCWD, (directory + "/none").c_str());
    EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace linkreport::base

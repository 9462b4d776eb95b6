// SPDX-License-Identifier: MIT
// The one mountinfo reader: the fields of a line, the kernel's escapes, and
// a table read a piece at a time within a budget.
#include "base/mountinfo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace linkreport::base {
namespace {

struct FieldsCase {
    const char* name;
    std::string line;
    // The mount point unescaped, or none where the line or the field is
    // refused.
    std::optional<std::string> mountPoint;
};

void PrintTo(const FieldsCase& c, std::ostream* out) {
    *out << c.name;
}

class MountinfoFieldsTest : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(MountinfoFieldsTest, GivesTheMountPointOfLinesOfTheKernelsShape) {
    const auto fields = mountinfoFields(GetParam().line);
    std::optional<std::string> mountPoint;
    if (fields) mountPoint = mountPointPath(fields->mountPoint);
    EXPECT_EQ(mountPoint, GetParam().mountPoint);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountinfoFieldsTest,
    ::testing::Values(
        FieldsCase{"plain", "36 35 98:0 / /mnt rw - ext3 /dev/root rw", "/mnt"},
        FieldsCase{"optional_fields", "36 35 98:0 / /m rw shared:1 master:2 - ext3 x rw", "/m"},
        FieldsCase{"escaped_tab", "36 35 98:0 / /a\\011b rw - ext3 x rw", "/a\tb"},
        // The kernel escapes every tab: a bare one is not its line.
        FieldsCase{"bare_tab", "36 35 98:0 / /a\tb rw - ext3 x rw", std::nullopt},
        FieldsCase{"other_escape", "36 35 98:0 / /a\\041 rw - ext3 x rw", std::nullopt},
        FieldsCase{"relative", "36 35 98:0 / a rw - ext3 x rw", std::nullopt},
        FieldsCase{"no_separator", "36 35 98:0 / /a rw ext3 x rw", std::nullopt},
        FieldsCase{"field_after_superoptions", "36 35 98:0 / /a rw - ext3 x rw y", std::nullopt},
        FieldsCase{"field_missing", "36 35 98:0 / /a rw - ext3 x", std::nullopt},
        FieldsCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MountinfoFieldsTest, NamesEachFieldReadersUse) {
    const auto fields = mountinfoFields("29 1 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw,ns");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->device, "0:26");
    EXPECT_EQ(fields->root, "/a");
    EXPECT_EQ(fields->type, "cgroup2");
    EXPECT_EQ(fields->superOptions, "rw,ns");
    EXPECT_EQ(mountDevice(fields->device), ::makedev(0, 26));
    EXPECT_EQ(mountDevice("0:"), std::nullopt);
}

// A table in a file of its own, read back through readMountinfo.
class ReadMountinfoTest : public ::testing::Test {
protected:
    void write(const std::string& text) {
        fd = UniqueFd(::memfd_create("mountinfo", MFD_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    }

    // The mount points read within `budget`, and the outcome.
    int read(std::size_t budget) {
        points.clear();
        return readMountinfo(fd, budget, [this](const MountinfoFields& fields) {
            points.emplace_back(fields.mountPoint);
        });
    }

    UniqueFd fd;
    std::vector<std::string> points;
};

std::string line(const std::string& mountPoint) {
    return "1 2 0:4 / " + mountPoint + " rw - tmpfs tmpfs rw\n";
}

TEST_F(ReadMountinfoTest, TakesLinesAcrossPiecesAndLongerThanOne) {
    // Lines straddle every 64 KiB piece, and one is longer than two.
    std::vector<std::string> expected;
    std::string text;
    for (int i = 0; i < 200; ++i) {
        expected.push_back("/" + std::string(997 + i, 'a'));
        text += line(expected.back());
    }
    expected.push_back("/" + std::string(150000, 'b'));
    text += line(expected.back());
    expected.emplace_back("/last");
    text += line("/last");
    write(text);
    EXPECT_EQ(read(text.size()), 0);
    EXPECT_EQ(points, expected);
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(read(text.size() * 2), 0);
    EXPECT_EQ(points, expected);
}

TEST_F(ReadMountinfoTest, StopsAtTheBudgetKeepingTheWholeLinesBefore) {
    const std::string text = line("/a") + line("/b") + line("/c");
    write(text);
    // One byte short of the end cuts the last line.
    EXPECT_EQ(read(text.size() - 1), EFBIG);
    EXPECT_EQ(points, (std::vector<std::string>{"/a", "/b"}));
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(read(0), EFBIG);
    EXPECT_TRUE(points.empty());
}

TEST_F(ReadMountinfoTest, TakesFromTheBudgetWhatItRead) {
    const std::string text = line("/a") + line("/b");
    write(text);
    std::size_t budget = text.size() + 10;
    EXPECT_EQ(readMountinfo(fd, budget, [](const MountinfoFields&) {}), 0);
    EXPECT_EQ(budget, 10U);
    write("");
    budget = 0;
    // An empty table fits in any budget.
    EXPECT_EQ(readMountinfo(fd, budget, [](const MountinfoFields&) {}), 0);
}

TEST_F(ReadMountinfoTest, AFailedReadIsItsErrno) {
    const UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t budget = 100;
    EXPECT_EQ(readMountinfo(directory, budget, [](const MountinfoFields&) {}), EISDIR);
}

}  // namespace
}  // namespace linkreport::base

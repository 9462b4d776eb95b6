// SPDX-License-Identifier: MIT
// Whose a cgroup is, over a made-up hierarchy: the directories above the
// runtime's own, who may write them, and which mount may be walked.

#include "owners/cgroup_trust.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>

#include "owners/temp_tree.h"
#include "owners/untrusted_files.h"

namespace linkreport::owners {

void PrintTo(const CgroupVerdict& verdict, std::ostream* out) {
    *out << "{user " << (verdict.user ? std::to_string(*verdict.user) : std::string("none"))
         << ", verifyError " << verdict.verifyError << "}";
}

namespace {

namespace fs = std::filesystem;

const std::string own = "docker-" + hexId('1') + ".scope";

// A hierarchy mounted at /sys/fs/cgroup of the tree, from its root.
class FakeHierarchy : public TempTree {
public:
    FakeHierarchy() {
        write("proc/self/mountinfo", "30 1 DEV / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
        write("proc/self/ns/mnt", "");
        write("proc/self/ns/user", "");
        fs::create_symlink(root_, root_ / "proc/self/root");
    }

    std::string cgroup(const std::string& directory) const {
        fs::create_directories(root_ / "sys/fs/cgroup" / directory);
        return (root_ / "sys/fs/cgroup" / directory).string();
    }

    CgroupVerdict verdictOf(const std::string& directory) const {
        CgroupTrust trust((root_ / "proc").string() + "/");
        return trust.verdictOf(CgroupPlace{"", directory});
    }
};

void change(const std::string& path, uid_t user, gid_t group, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), user, group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Every directory from the hierarchy's root down to the runtime's own
// parent must be one only root can write: a user's, a group's (the
// libcgroup style of delegation) or everyone's delegates all below it, to
// the user who made what is below where that is known. The runtime's own
// directory may be anyone's.
TEST(CgroupTrust, JudgesEveryDirectoryAboveTheRuntimesOwnAndNotItself) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving directories away needs root";
    }
    struct Case {
        const char* what;
        uid_t parentUser;
        gid_t parentGroup;
        mode_t parentMode;
        uid_t ownUser;
        CgroupVerdict verdict;
    };
    const Case cases[] = {
        {"root's", 0, 0, 0755, 0, {}},
        {"the runtime's own directory a user's", 0, 0, 0755, 1000, {}},
        {"a parent of a user's", 1000, 1000, 0755, 0, {1000, 0}},
        {"a parent a group may write, the own one its member's", 0, 1234, 0775, 1001, {1001, 0}},
        {"a parent a group may write, the own one root's", 0, 1234, 0775, 0, {anyUser, 0}},
        {"a parent everyone may write", 0, 0, 0757, 1001, {1001, 0}},
        {"a parent root's group may write", 0, 0, 0775, 1001, {}},
    };
    for (const Case& c : cases) {
        const FakeHierarchy tree;
        const std::string parent = tree.cgroup("system.slice");
        const std::string self = tree.cgroup("system.slice/" + own);
        change(parent, c.parentUser, c.parentGroup, c.parentMode);
        change(self, c.ownUser, c.ownUser, 0755);
        EXPECT_EQ(tree.verdictOf("/system.slice/" + own), c.verdict) << c.what;
    }
}

TEST(CgroupTrust, RefusesWhatTheKernelNeverWritesAndSaysWhyItCouldNotLook) {
    const FakeHierarchy tree;
    tree.cgroup("system.slice/" + own);
    tree.cgroup("user.slice/user-1000.slice/user@1000.service/" + own);
    struct Case {
        std::string directory;
        CgroupVerdict verdict;
    };
    const Case cases[] = {
        {"/system.slice/" + own, {}},
        {"/user.slice/user-1000.slice/user@1000.service/" + own, {1000, 0}},
        // A ".." would lead the walk out of the path it judges.
        {"/system.slice/../system.slice/" + own, {std::nullopt, ENOENT}},
        {"/gone/" + own, {std::nullopt, ENOENT}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tree.verdictOf(c.directory), c.verdict) << c.directory;
    }
}

// A mount whose point does not show its file system's root, as one hidden
// by a later mount over it, leads elsewhere: into a tree a container made,
// say. Only the mount that does is walked.
TEST(CgroupTrust, WalksOnlyAMountPointThatShowsTheHierarchysRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving directories away needs root";
    }
    const FakeHierarchy tree;
    tree.write("proc/self/mountinfo",
               "29 1 0:99 / /hidden rw - cgroup2 cgroup2 rw\n"
               "30 1 DEV / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    fs::create_directories(tree.path("hidden/system.slice/" + own));
    ASSERT_EQ(::chown(tree.path("hidden/system.slice").c_str(), 1000, 1000), 0);
    tree.cgroup("system.slice/" + own);
    EXPECT_EQ(tree.verdictOf("/system.slice/" + own), CgroupVerdict{});
}

// An owner named by several lines is a user's where any says so, whatever
// another could not verify.
TEST(CgroupTrust, CombinesPlacesWithTheUsersVerdictFirst) {
    const CgroupVerdict roots{};
    const CgroupVerdict users{1000, 0};
    const CgroupVerdict unverified{std::nullopt, ENOENT};
    const CgroupVerdict otherwise{std::nullopt, EACCES};
    EXPECT_EQ(combined(unverified, users), users);
    EXPECT_EQ(combined(users, unverified), users);
    EXPECT_EQ(combined(roots, unverified), unverified);
    EXPECT_EQ(combined(unverified, roots), unverified);
    EXPECT_EQ(combined(unverified, otherwise), unverified);
    EXPECT_EQ(combined(roots, roots), roots);
}

// The bytes of system.posix_acl_access: a version, then tag, permissions
// and ID per entry.
std::string acl(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
    std::string bytes("\x02\0\0\0", 4);
    for (const auto& [tag, permissions, id] : entries) {
        bytes.push_back(static_cast<char>(tag));
        bytes.push_back('\0');
        bytes.push_back(static_cast<char>(permissions));
        bytes.push_back('\0');
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>((id >> static_cast<unsigned>(shift)) & 0xFFU));
        }
    }
    return bytes;
}

TEST(CgroupTrust, ReadsWhomAnAclLetsWrite) {
    constexpr std::uint32_t none = 0xFFFFFFFF;
    const std::array<std::uint32_t, 3> owner{0x01, 7, none};
    const std::array<std::uint32_t, 3> group{0x04, 5, none};
    const std::array<std::uint32_t, 3> other{0x20, 5, none};
    struct Case {
        const char* what;
        std::string bytes;
        gid_t owningGroup;
        std::optional<std::optional<uid_t>> writer;
    };
    const Case cases[] = {
        {"the mode alone", acl({owner, group, other}), 0, std::optional<uid_t>()},
        {"a user", acl({owner, {0x02, 7, 1000}, group, {0x10, 7, none}, other}), 0, 1000},
        {"a user the mask stops", acl({owner, {0x02, 7, 1000}, group, {0x10, 5, none}, other}), 0,
         std::optional<uid_t>()},
        {"root as a named user", acl({owner, {0x02, 7, 0}, group, {0x10, 7, none}, other}), 0,
         std::optional<uid_t>()},
        {"a group", acl({owner, group, {0x08, 7, 1234}, {0x10, 7, none}, other}), 0, anyUser},
        {"the owning group, not root's", acl({owner, {0x04, 7, none}, {0x10, 7, none}, other}),
         1234, anyUser},
        {"the owning group, root's", acl({owner, {0x04, 7, none}, {0x10, 7, none}, other}), 0,
         std::optional<uid_t>()},
        {"another version", std::string("\x01\0\0\0", 4), 0, std::nullopt},
        {"a cut entry", acl({owner}).substr(0, 9), 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(aclWriter(c.bytes, c.owningGroup), c.writer) << c.what;
    }
}

// An ACL on a directory of root's opens it as its mode would not.
TEST(CgroupTrust, TakesADirectoryAnAclOpensToAUserForDelegated) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "setting an ACL on a directory of root's needs root";
    }
    const FakeHierarchy tree;
    const std::string parent = tree.cgroup("system.slice");
    tree.cgroup("system.slice/" + own);
    constexpr std::uint32_t none = 0xFFFFFFFF;
    const std::string bytes =
        acl({{0x01, 7, none}, {0x02, 7, 1000}, {0x04, 5, none}, {0x10, 7, none}, {0x20, 5, none}});
    if (::setxattr(parent.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0) {
        GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
    }
    EXPECT_EQ(tree.verdictOf("/system.slice/" + own), (CgroupVerdict{1000, 0}));
}

}  // namespace
}  // namespace linkreport::owners

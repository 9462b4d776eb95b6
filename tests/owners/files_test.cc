// SPDX-License-Identifier: MIT
// The walk to root's files beneath a root, over a tree of the test's own:
// links root made are followed and their targets walked by the same rules,
// links a user could have made or replaced are not, and nothing leaves the
// root. Run as root, with chown to a test user for the hostile cases.

#include "owners/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "owners/temp_tree.h"

namespace linkreport::owners {
namespace {

namespace fs = std::filesystem;

constexpr uid_t testUser = 4242;
constexpr gid_t testGroup = 4243;

class Tree : public TempTree {
public:
    void link(const std::string& target, const std::string& at, uid_t owner = 0) const {
        fs::create_directories(path(at).parent_path());
        fs::create_symlink(target, path(at));
        ASSERT_EQ(::lchown(path(at).c_str(), owner, owner), 0) << at;
    }
    void own(const std::string& at, uid_t user, gid_t group, mode_t mode) const {
        ASSERT_EQ(::chown(path(at).c_str(), user, group), 0) << at;
        ASSERT_EQ(::chmod(path(at).c_str(), mode), 0) << at;
    }
    base::UniqueFd root() const {
        return base::UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
};

struct Case {
    const char* what;
    std::function<void(const Tree&)> make;
    int error;
    std::optional<uid_t> writer;
    const char* path = "var/lib/docker/containers/c";
};

class RootsFilesBeneath : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the hostile cases chown to a test user";
    }
};

// Each case reads var/lib/docker/containers/c unless it says otherwise;
// the real directory is disk/docker.
TEST_F(RootsFilesBeneath, FollowsOnlyTheLinksRootMadeAndNeverLeavesTheRoot) {
    const Case cases[] = {
        {"no link", [](const Tree& t) { t.write("var/lib/docker/containers/c", "x"); }, 0, {}},
        {"a root's absolute link, from the root",
         [](const Tree& t) { t.link("/disk/docker", "var/lib/docker"); },
         0,
         {}},
        {"a root's relative link, from the link's directory",
         [](const Tree& t) { t.link("../../disk/docker", "var/lib/docker"); },
         0,
         {}},
        {"a link to a link",
         [](const Tree& t) {
             t.link("/mnt/docker", "var/lib/docker");
             t.link("disk", "mnt");
         },
         0,
         {}},
        {"the /var/run to /run shape",
         [](const Tree& t) {
             t.link("/run", "var/run");
             t.write("run/docker/netns/c", "x");
         },
         0,
         {},
         "var/run/docker/netns/c"},
        {"a user's link", [](const Tree& t) { t.link("/disk/docker", "var/lib/docker", testUser); },
         EPERM, testUser},
        {"a root's link in a user's directory",
         [](const Tree& t) {
             t.link("/disk/docker", "var/lib/docker");
             t.own("var/lib", testUser, 0, 0755);
         },
         EPERM, testUser},
        {"a root's link in a directory a group may write",
         [](const Tree& t) {
             t.link("/disk/docker", "var/lib/docker");
             t.own("var/lib", 0, testGroup, 0775);
         },
         EPERM, anyUser},
        {"a root's link to a user's directory",
         [](const Tree& t) {
             t.link("/disk/docker", "var/lib/docker");
             t.own("disk", testUser, testUser, 0755);
         },
         EPERM, testUser},
        {"a link out of the root",
         [](const Tree& t) { t.link("../../../disk/docker", "var/lib/docker"); },
         EXDEV,
         {}},
        {"an absolute link out of the root",
         [](const Tree& t) { t.link("/../disk/docker", "var/lib/docker"); },
         EXDEV,
         {}},
        {"a link loop",
         [](const Tree& t) {
             t.link("docker2", "var/lib/docker");
             t.link("docker", "var/lib/docker2");
         },
         ELOOP,
         {}},
        {"a link to a file",
         [](const Tree& t) {
             t.write("disk/file", "");
             t.link("/disk/file", "var/lib/docker");
         },
         ENOTDIR,
         {}},
        {"a link at the file itself",
         [](const Tree& t) {
             t.write("disk/c", "x");
             t.link("/disk/c", "var/lib/docker/containers/c");
         },
         ELOOP,
         {}},
    };
    for (const Case& c : cases) {
        const Tree tree;
        tree.write("disk/docker/containers/c", "x");
        c.make(tree);
        std::string text;
        std::optional<uid_t> writer;
        const int error = readRootsFileBeneath(tree.root().get(), c.path, 1024, text, writer);
        EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
        EXPECT_EQ(writer, c.writer) << c.what;
        EXPECT_EQ(text, c.error == 0 ? "x" : "") << c.what;
    }
}

// A chain of N links, each to the next, the last to disk.
TEST_F(RootsFilesBeneath, FollowsThirtyTwoLinksAndNoMore) {
    for (const int links : {32, 33}) {
        const Tree tree;
        tree.write("disk/c", "x");
        for (int i = 0; i < links; ++i) {
            const std::string next = i + 1 == links ? "/disk" : "/l" + std::to_string(i + 1);
            tree.link(next, "l" + std::to_string(i));
        }
        std::string text;
        std::optional<uid_t> writer;
        EXPECT_EQ(readRootsFileBeneath(tree.root().get(), "l0/c", 1024, text, writer),
                  links == 32 ? 0 : ELOOP)
            << links << " links";
    }
}

// A directory that is itself a link, as /var/log/pods moved to another disk.
TEST_F(RootsFilesBeneath, OpensADirectoryThroughARootsLinkAtItsOwnName) {
    const Case cases[] = {
        {"a root's link", [](const Tree& t) { t.link("/disk/pods", "var/log/pods"); }, 0, {}},
        {"a user's link", [](const Tree& t) { t.link("/disk/pods", "var/log/pods", testUser); },
         EPERM, testUser},
        {"a link out of the root",
         [](const Tree& t) { t.link("../../../disk/pods", "var/log/pods"); },
         EXDEV,
         {}},
    };
    for (const Case& c : cases) {
        const Tree tree;
        tree.write("disk/pods/ns_pod_uid/c/0.log", "");
        c.make(tree);
        std::optional<uid_t> writer;
        const base::Opened opened =
            openRootsDirectoryBeneath(tree.root().get(), "var/log/pods", writer);
        EXPECT_EQ(opened.error, c.error) << c.what;
        EXPECT_EQ(writer, c.writer) << c.what;
        struct stat status {};
        EXPECT_EQ(opened.fd && ::fstatat(opened.fd.get(), "ns_pod_uid", &status, 0) == 0,
                  c.error == 0)
            << c.what;
    }
}

}  // namespace
}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// Which process's cgroup namespace is taken for the initial one, over a
// fake /proc, and why none was.

#include "netns/cgroup_view.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace linkreport::netns {
namespace {

namespace fs = std::filesystem;

// A fake /proc whose own cgroup namespace is a plain file, and a process 5
// whose namespace file is `initial`.
class FakeProc {
public:
    explicit FakeProc(const fs::path& initial) {
        std::string pattern = (fs::temp_directory_path() / "linkreport-cgroupview-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        fs::create_directories(root_ / "proc/self/ns");
        fs::create_directories(root_ / "proc/5/ns");
        std::ofstream(root_ / "proc/self/ns/cgroup") << "";
        fs::create_symlink(initial, root_ / "proc/5/ns/cgroup");
    }
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;
    ~FakeProc() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path path(const std::string& relative) const { return root_ / relative; }
    std::string proc() const { return (root_ / "proc").string() + "/"; }

private:
    fs::path root_;
};

// The initial namespace's file is only the one on the device of this
// process's own namespace file: an inode number alone can be anyone's.
TEST(CgroupView, TakesTheInitialNamespaceOnlyOnTheDeviceOfItsOwn) {
    struct stat real {};
    if (::stat("/proc/self/ns/cgroup", &real) != 0 || real.st_ino != initialCgroupNamespace) {
        GTEST_SKIP() << "this process is not in the initial cgroup namespace";
    }
    const FakeProc tree("/proc/self/ns/cgroup");
    std::string out;
    EXPECT_EQ(readInitialCgroupView(tree.proc(), out), ESRCH);
}

// Where no process is seen in the initial namespace because some could not
// be looked at, the error says so rather than that there is none.
TEST(CgroupView, SaysWhyNoProcessCouldBeLookedAt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a namespace file only root may open needs root to make";
    }
    const FakeProc tree("secret");
    std::ofstream(tree.path("proc/5/ns/secret")) << "";
    ASSERT_EQ(::chmod(tree.path("proc/5/ns/secret").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(tree.path("").c_str(), 0755), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(100);
        }
        std::string out;
        ::_exit(readInitialCgroupView(tree.proc(), out));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EACCES) << "100: could not become nobody";
}

}  // namespace
}  // namespace linkreport::netns

// SPDX-License-Identifier: MIT
// Discovery and entry against the real kernel: a namespace made by
// `unshare -n sleep`, bind-mounted under a path that needs escaping, found,
// entered and left; and pinned after its process and its mount are gone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "netns/child.h"
#include "netns/namespaces.h"

namespace linkreport::netns {
namespace {

std::string netLink(const std::string& file) {
    std::error_code error;
    return std::filesystem::read_symlink(file, error).string();
}

std::uint64_t inodeOf(const std::string& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

const NetworkNamespace* find(const Discovery& discovery, std::uint64_t inode) {
    for (const auto& ns : discovery.namespaces) {
        if (ns.id.inode == inode) {
            return &ns;
        }
    }
    return nullptr;
}

// `unshare -n sleep 60`: the same PID, in a network namespace of its own
// once unshare has exec'd sleep. Killed and reaped when it goes.
class SleeperInNamespace {
public:
    SleeperInNamespace() {
        const char* argv[] = {"unshare", "-n", "sleep", "60", nullptr};
        const int error =
            ::posix_spawnp(&pid_, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ);
        if (error != 0) {
            failure_ = std::string("cannot run unshare: ") + std::strerror(error);
            pid_ = -1;
            return;
        }
        const std::string own = netLink("/proc/self/ns/net");
        const std::string proc = "/proc/" + std::to_string(pid_);
        // Making a namespace can take seconds while the kernel tears others down.
        for (int i = 0; i < 3000; ++i) {
            std::string comm(16, '\0');
            const int fd = ::open((proc + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t got = fd >= 0 ? ::read(fd, comm.data(), comm.size()) : -1;
            if (fd >= 0) {
                ::close(fd);
            }
            const std::string link = netLink(proc + "/ns/net");
            if (got > 0 && comm.substr(0, 6) == "sleep\n" && !link.empty() && link != own) {
                inode_ = inodeOf(proc + "/ns/net");
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                failure_ = "unshare -n sleep ended with wait status " + std::to_string(status);
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        failure_ = "unshare -n sleep made no namespace within 30 s";
    }
    SleeperInNamespace(const SleeperInNamespace&) = delete;
    SleeperInNamespace& operator=(const SleeperInNamespace&) = delete;
    ~SleeperInNamespace() { stop(); }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid() const { return pid_; }
    // 0 if the namespace never came, and then why.
    std::uint64_t inode() const { return inode_; }
    const std::string& failure() const { return failure_; }

private:
    pid_t pid_ = -1;
    std::uint64_t inode_ = 0;
    std::string failure_;
};

// A bind mount of a namespace file at a fresh temporary path with a space
// and a backslash in its name; unmounted and removed when it goes.
class NamespaceMountPoint {
public:
    explicit NamespaceMountPoint(const std::string& source) {
        std::string pattern = (std::filesystem::temp_directory_path() /
                               ("linkreport netns\\" + std::to_string(::getpid()) + "-XXXXXX"))
                                  .string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            return;
        }
        ::close(fd);
        path_ = pattern;
        mounted_ = ::mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    NamespaceMountPoint(const NamespaceMountPoint&) = delete;
    NamespaceMountPoint& operator=(const NamespaceMountPoint&) = delete;
    ~NamespaceMountPoint() {
        unmount();
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    void unmount() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
    }

    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// The namespace this thread is in, as readlink shows it.
std::string here() {
    return netLink("/proc/thread-self/ns/net");
}

std::string named(std::uint64_t inode) {
    return "net:[" + std::to_string(inode) + "]";
}

class KernelNamespacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making and entering namespaces needs root";
        auto home = HomeNamespace::open();
        ASSERT_TRUE(std::holds_alternative<HomeNamespace>(home));
        home_.emplace(std::move(std::get<HomeNamespace>(home)));
    }

    std::optional<HomeNamespace> home_;
};

TEST_F(KernelNamespacesTest, FindsEntersAndKeepsANamespaceOfAProcessAndAMount) {
    SleeperInNamespace sleeper;
    if (sleeper.inode() == 0) GTEST_SKIP() << sleeper.failure();
    NamespaceMountPoint mountPoint("/proc/" + std::to_string(sleeper.pid()) + "/ns/net");
    ASSERT_TRUE(mountPoint.mounted()) << std::strerror(errno);
    const std::string home = here();

    const Discovery discovery = discoverNamespaces();
    ASSERT_FALSE(discovery.namespaces.empty());
    EXPECT_TRUE(discovery.namespaces.front().current);
    EXPECT_EQ(named(discovery.namespaces.front().id.inode), home);
    const NetworkNamespace* found = find(discovery, sleeper.inode());
    ASSERT_NE(found, nullptr);
    EXPECT_FALSE(found->current);
    EXPECT_EQ(found->processCount, 1U);
    EXPECT_EQ(found->lowestProcesses, (std::vector<ProcessEntry>{{sleeper.pid(), "sleep"}}));
    EXPECT_EQ(found->mountPaths, std::vector<std::string>{mountPoint.path()});

    // Its process and its mount gone, the namespace lives on through the
    // pin, and entering it is entering it.
    sleeper.stop();
    mountPoint.unmount();
    std::string inside;
    EXPECT_EQ(home_->runInside(found->handle, [&] { inside = here(); }), 0);
    EXPECT_EQ(inside, named(found->id.inode));
    EXPECT_EQ(here(), home);
    // And a fresh discovery no longer finds it.
    EXPECT_EQ(find(discoverNamespaces(), found->id.inode), nullptr);
}

TEST_F(KernelNamespacesTest, ANamespaceKnownOnlyByItsMountIsPinnedAndEnterable) {
    SleeperInNamespace sleeper;
    if (sleeper.inode() == 0) GTEST_SKIP() << sleeper.failure();
    NamespaceMountPoint mountPoint("/proc/" + std::to_string(sleeper.pid()) + "/ns/net");
    ASSERT_TRUE(mountPoint.mounted()) << std::strerror(errno);
    sleeper.stop();

    const Discovery discovery = discoverNamespaces();
    const NetworkNamespace* found = find(discovery, sleeper.inode());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->processCount, 0U);
    EXPECT_EQ(found->mountPaths, std::vector<std::string>{mountPoint.path()});
    mountPoint.unmount();
    std::string inside;
    EXPECT_EQ(home_->runInside(found->handle, [&] { inside = here(); }), 0);
    EXPECT_EQ(inside, named(sleeper.inode()));
}

TEST_F(KernelNamespacesTest, ReturnsHomeWhenTheWorkThrows) {
    SleeperInNamespace sleeper;
    if (sleeper.inode() == 0) GTEST_SKIP() << sleeper.failure();
    const Discovery discovery = discoverNamespaces();
    const NetworkNamespace* found = find(discovery, sleeper.inode());
    ASSERT_NE(found, nullptr);
    const std::string home = here();
    EXPECT_THROW(home_->runInside(found->handle, [] { throw std::runtime_error("work"); }),
                 std::runtime_error);
    EXPECT_EQ(here(), home);
}

TEST_F(KernelNamespacesTest, EnteringWhatIsNoNamespaceFailsWithoutRunningTheWork) {
    const UniqueFd notANamespace(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(notANamespace);
    bool ran = false;
    EXPECT_EQ(home_->runInside(notANamespace, [&] { ran = true; }), -EINVAL);
    EXPECT_FALSE(ran);
}

// As nobody: other users' processes are uninspected with EACCES, the own
// namespace is still first, and it can be "entered" without privilege.
TEST_F(KernelNamespacesTest, AnUnprivilegedRunSeesItsOwnAndCountsTheRest) {
    const int code = linkreport::testing::runInChild([] {
        if (!linkreport::testing::becomeNobody()) {
            return 2;
        }
        const Discovery discovery = discoverNamespaces();
        if (discovery.namespaces.empty() || !discovery.namespaces.front().current) {
            return 3;
        }
        if (discovery.uninspectedProcesses == 0 || discovery.uninspectedError != EACCES) {
            return 4;
        }
        auto home = HomeNamespace::open();
        if (!std::holds_alternative<HomeNamespace>(home)) {
            return 5;
        }
        bool ran = false;
        const int entered = std::get<HomeNamespace>(home).runInside(
            discovery.namespaces.front().handle, [&] { ran = true; });
        return entered == 0 && ran ? 0 : 6;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace linkreport::netns

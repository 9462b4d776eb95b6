// SPDX-License-Identifier: MIT
// Discovery and entry against the real kernel, as root: namespaces held by
// a process, a thread, a descriptor, a mount in this or another mount
// namespace, found, opened again, entered on a thread and gone when their
// holders are; unprivileged, with few descriptors, and with a /proc that is
// none or another PID namespace's. Every mount is made in a private mount
// namespace of the test process, so that none outlives it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "netns/child.h"
#include "netns/namespaces.h"

namespace linkreport::netns {
namespace {

namespace fs = std::filesystem;

std::string netLink(const std::string& file) {
    std::error_code error;
    return fs::read_symlink(file, error).string();
}

std::uint64_t inodeOf(const std::string& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

const NetworkNamespace* find(const Discovery& discovery, std::uint64_t inode) {
    for (const auto& ns : discovery.namespaces) {
        if (ns.id && ns.id->inode == inode) {
            return &ns;
        }
    }
    return nullptr;
}

std::string named(std::uint64_t inode) {
    return "net:[" + std::to_string(inode) + "]";
}

// The namespace this thread is in, as readlink shows it.
std::string here() {
    return netLink("/proc/thread-self/ns/net");
}

// What a thread of its own sees after entering `space`: the calling thread
// stays where it is.
std::string insideOf(const std::variant<UniqueFd, int>& space) {
    const auto* fd = std::get_if<UniqueFd>(&space);
    if (fd == nullptr) {
        return "error " + std::to_string(std::get<int>(space));
    }
    std::string inside;
    std::thread([&] {
        const int error = enterNamespace(*fd);
        inside = error == 0 ? here() : "setns error " + std::to_string(error);
    }).join();
    return inside;
}

int openErrorOf(const std::variant<UniqueFd, int>& opened) {
    return std::holds_alternative<int>(opened) ? std::get<int>(opened) : 0;
}

// A process that makes or enters a namespace, says on a pipe the inode of
// what it holds, then waits to be killed. Killed and reaped when it goes.
class Holder {
public:
    // Runs `body` in a forked child; `body` writes the inode to `out`.
    explicit Holder(const std::function<bool(int out)>& body) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe[0]);
            if (!body(pipe[1])) ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(pipe[1]);
        readInode(pipe[0]);
    }
    // Runs `argv`, whose standard output says the inode.
    explicit Holder(const std::vector<const char*>& argv) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        std::vector<char*> args;
        for (const char* arg : argv)
            args.push_back(const_cast<char*>(arg));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        readInode(pipe[0]);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { stop(); }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid() const { return pid_; }
    // 0 if the holder said nothing.
    std::uint64_t inode() const { return inode_; }

private:
    void readInode(int in) {
        std::string text;
        char c = 0;
        while (::read(in, &c, 1) == 1 && c != '\n')
            text += c;
        ::close(in);
        inode_ = std::strtoull(text.c_str(), nullptr, 10);
    }

    pid_t pid_ = -1;
    std::uint64_t inode_ = 0;
};

bool say(int out, std::uint64_t inode) {
    const std::string text = std::to_string(inode) + "\n";
    return ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A fresh empty file under the temporary directory, removed when it goes.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& base = fs::temp_directory_path()) {
        std::string pattern = base + "/linkreport netns\\" + std::to_string(::getpid()) + "-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd >= 0) {
            ::close(fd);
            path_ = pattern;
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        ::umount2(path_.c_str(), MNT_DETACH);
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Mounts a new network namespace on `path`, from a thread that leaves it
// at once: the mount alone holds it.
bool mountNewNamespace(const std::string& path) {
    bool mounted = false;
    std::thread([&] {
        mounted = ::unshare(CLONE_NEWNET) == 0 &&
                  ::mount("/proc/thread-self/ns/net", path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }).join();
    return mounted;
}

class KernelNamespacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making and entering namespaces needs root";
        // Mounts made from here on go with this process's mount namespace.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        home_ = inodeOf("/proc/self/ns/net");
    }

    std::uint64_t home_ = 0;
};

TEST_F(KernelNamespacesTest, FindsOpensAndEntersANamespaceOfAProcessAndAMount) {
    // A forked holder, not a shell: a shell's short-lived children would
    // count as processes of the namespace while they last.
    Holder holder([](int out) {
        return ::unshare(CLONE_NEWNET) == 0 && say(out, inodeOf("/proc/self/ns/net"));
    });
    ASSERT_NE(holder.inode(), 0U) << "unshare -n made no namespace";
    TemporaryFile mountPoint;
    ASSERT_EQ(::mount(("/proc/" + std::to_string(holder.pid()) + "/ns/net").c_str(),
                      mountPoint.path().c_str(), nullptr, MS_BIND, nullptr),
              0);
    const std::string before = here();

    const Discovery discovery = discoverNamespaces();
    ASSERT_FALSE(discovery.namespaces.empty());
    EXPECT_TRUE(discovery.namespaces.front().current);
    EXPECT_EQ(discovery.namespaces.front().id->inode, home_);
    EXPECT_TRUE(discovery.namespaces.front().sources.empty());
    const NetworkNamespace* found = find(discovery, holder.inode());
    ASSERT_NE(found, nullptr);
    EXPECT_FALSE(found->current);
    EXPECT_EQ(found->processCount, 1U);
    ASSERT_EQ(found->lowestProcesses.size(), 1U);
    EXPECT_EQ(found->lowestProcesses[0].pid, holder.pid());
    EXPECT_EQ(found->mountPaths, (std::vector<MountPath>{{mountPoint.path(), std::nullopt}}));
    ASSERT_EQ(found->sources.size(), 2U);
    EXPECT_EQ(found->sources[0].kind, NamespaceSource::Kind::mount);
    EXPECT_EQ(found->sources[1].kind, NamespaceSource::Kind::process);

    // Its process gone, the mount still leads to it; entering is per thread.
    holder.stop();
    EXPECT_EQ(insideOf(NamespaceOpener().open(*found)), named(holder.inode()));
    EXPECT_EQ(here(), before);
    // Its mount gone too, the namespace is deleted, and says so.
    ASSERT_EQ(::umount2(mountPoint.path().c_str(), MNT_DETACH), 0);
    EXPECT_EQ(openErrorOf(NamespaceOpener().open(*found)), ENOENT);
    EXPECT_EQ(find(discoverNamespaces(), holder.inode()), nullptr);
}

// A socket made in a namespace that its maker has left: nothing in /proc
// shows the namespace but the socket's own namespace, copied out of it.
TEST_F(KernelNamespacesTest, ANamespaceHeldOnlyByASocketIsFoundAndOpenedThroughIt) {
    Holder holder([](int out) {
        const UniqueFd home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!home || ::unshare(CLONE_NEWNET) != 0) return false;
        const std::uint64_t inode = inodeOf("/proc/self/ns/net");
        // Left open, on purpose, for the rest of the holder's life.
        const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return socket >= 0 && ::setns(home.get(), CLONE_NEWNET) == 0 && say(out, inode);
    });
    ASSERT_NE(holder.inode(), 0U) << "no namespace held by a socket";
    ASSERT_NE(holder.inode(), home_);

    const Discovery discovery = discoverNamespaces();
    const NetworkNamespace* found = find(discovery, holder.inode());
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->mountPaths.empty());
    EXPECT_EQ(found->processCount, 1U);
    ASSERT_EQ(found->sources.size(), 1U);
    EXPECT_EQ(found->sources[0].kind, NamespaceSource::Kind::socket);
    EXPECT_EQ(found->sources[0].pid, holder.pid());
    EXPECT_TRUE(discovery.uninspected.sockets.empty());
    EXPECT_EQ(insideOf(NamespaceOpener().open(*found)), named(holder.inode()));
    // With the holder gone, so is the socket, and its namespace with it.
    holder.stop();
    EXPECT_EQ(openErrorOf(NamespaceOpener().open(*found)), ENOENT);
}

TEST_F(KernelNamespacesTest, EnteringWhatIsNoNamespaceFails) {
    const UniqueFd notANamespace(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(notANamespace);
    EXPECT_EQ(enterNamespace(notANamespace), EINVAL);
}

// A namespace no process's own ns/net shows.
struct HiddenCase {
    const char* name;
    std::function<std::unique_ptr<Holder>(const std::string& file)> hold;
    NamespaceSource::Kind kind;
    // Whether the holder counts among its processes (a mount does not).
    bool counted;
};

void PrintTo(const HiddenCase& c, std::ostream* out) {
    *out << c.name;
}

class KernelHiddenNamespaceTest : public KernelNamespacesTest,
                                  public ::testing::WithParamInterface<HiddenCase> {};

TEST_P(KernelHiddenNamespaceTest, IsFoundOpenedAndEntered) {
    TemporaryFile file;
    const auto holder = GetParam().hold(file.path());
    ASSERT_NE(holder->inode(), 0U) << "the holder made no namespace";
    ASSERT_NE(holder->inode(), home_);

    const Discovery discovery = discoverNamespaces();
    const NetworkNamespace* found = find(discovery, holder->inode());
    ASSERT_NE(found, nullptr);
    ASSERT_FALSE(found->sources.empty());
    EXPECT_EQ(found->sources.front().kind, GetParam().kind);
    if (GetParam().counted) {
        EXPECT_EQ(found->processCount, 1U);
        ASSERT_EQ(found->lowestProcesses.size(), 1U);
        EXPECT_EQ(found->lowestProcesses[0].pid, holder->pid());
        EXPECT_TRUE(found->mountPaths.empty());
    } else {
        EXPECT_EQ(found->processCount, 0U);
        EXPECT_EQ(found->mountPaths, (std::vector<MountPath>{{file.path(), holder->pid()}}));
    }
    EXPECT_EQ(insideOf(NamespaceOpener().open(*found)), named(holder->inode()));
    // The holder held the holder's own namespace too, and counts there once.
    EXPECT_EQ(discovery.namespaces.front().id->inode, home_);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KernelHiddenNamespaceTest,
    ::testing::Values(HiddenCase{"ThreadOnly",
                                 [](const std::string&) {
                                     return std::make_unique<Holder>([](int out) {
                                         bool ok = false;
                                         std::thread([&] {
                                             ok = ::unshare(CLONE_NEWNET) == 0 &&
                                                  say(out, inodeOf("/proc/thread-self/ns/net"));
                                             for (;;)
                                                 ::pause();
                                         }).detach();
                                         for (;;)
                                             ::pause();
                                         return ok;
                                     });
                                 },
                                 NamespaceSource::Kind::thread, true},
                      HiddenCase{"DescriptorOnly",
                                 [](const std::string&) {
                                     return std::make_unique<Holder>([](int out) {
                                         const int home = ::open("/proc/self/ns/net", O_RDONLY);
                                         if (home < 0 || ::unshare(CLONE_NEWNET) != 0) return false;
                                         // Held by this descriptor alone once the process is back
                                         // home.
                                         const int held = ::open("/proc/self/ns/net", O_RDONLY);
                                         const bool back =
                                             held >= 0 && ::setns(home, CLONE_NEWNET) == 0;
                                         ::close(home);
                                         struct stat status {};
                                         return back && ::fstat(held, &status) == 0 &&
                                                say(out, status.st_ino);
                                     });
                                 },
                                 NamespaceSource::Kind::descriptor, true},
                      HiddenCase{
                          "MountInAPrivateMountNamespace",
                          [](const std::string& file) {
                              return std::make_unique<Holder>(std::vector<const char*>{
                                  "unshare", "-m", "--propagation", "private", "sh", "-c",
                                  "unshare --net=\"$0\" true && stat -c %i \"$0\" && exec sleep 60",
                                  file.c_str()});
                          },
                          NamespaceSource::Kind::mount, false}),
    [](const auto& info) { return std::string(info.param.name); });

// As nobody: other users' processes are uninspected with EACCES, the own
// namespace is still first and known, and a namespace mounted in a 0700
// directory is listed with its path and the reason it cannot be opened.
TEST_F(KernelNamespacesTest, AnUnprivilegedRunListsWhatItCannotOpen) {
    char pattern[] = "/tmp/linkreport-private-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    const std::string mountPoint = directory + "/ns";
    std::ofstream(mountPoint).put('\0');
    ASSERT_TRUE(mountNewNamespace(mountPoint));
    const std::uint64_t inode = inodeOf(mountPoint);

    const int code = linkreport::testing::runInChild([&] {
        if (!linkreport::testing::becomeNobody()) {
            return 2;
        }
        const Discovery discovery = discoverNamespaces();
        if (discovery.namespaces.empty() || !discovery.namespaces.front().current ||
            !discovery.namespaces.front().id || discovery.namespaces.front().id->inode != home_) {
            return 3;
        }
        if (!discovery.uninspected.processes.contains(EACCES) || discovery.allProcessesSeen ||
            discovery.error != 0) {
            return 4;
        }
        const NetworkNamespace* found = find(discovery, inode);
        if (found == nullptr || found->openError != EACCES || !found->sources.empty() ||
            found->mountPaths != std::vector<MountPath>{{mountPoint, std::nullopt}}) {
            return 5;
        }
        return openErrorOf(NamespaceOpener().open(*found)) == EACCES ? 0 : 6;
    });
    EXPECT_EQ(code, 0);
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    fs::remove_all(directory);
}

// Discovery under a descriptor limit: far fewer than the namespaces, every
// one is found; too few to work at all, discovery fails and says so, with
// the current namespace first.
struct LimitCase {
    const char* name;
    rlim_t limit;
    // How many namespaces are mounted.
    int count;
    bool whole;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.name;
}

class DescriptorLimitTest : public KernelNamespacesTest,
                            public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DescriptorLimitTest, FindsEverythingOrFails) {
    const int count = GetParam().count;
    char pattern[] = "/tmp/linkreport-many-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        files.push_back(directory + "/" + std::to_string(i));
        std::ofstream(files.back()).put('\0');
        ASSERT_TRUE(mountNewNamespace(files.back())) << std::strerror(errno);
    }
    const int code = linkreport::testing::runInChild([&] {
        const rlimit limit{GetParam().limit, GetParam().limit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 2;
        }
        const Discovery discovery = discoverNamespaces();
        if (discovery.namespaces.empty() || !discovery.namespaces.front().current) {
            return 3;
        }
        if (!GetParam().whole) {
            return discovery.error == EMFILE ? 0 : 4;
        }
        std::size_t mounted = 0;
        for (const auto& ns : discovery.namespaces) {
            for (const auto& path : ns.mountPaths) {
                mounted += path.path.starts_with(directory) ? 1 : 0;
            }
        }
        return discovery.error == 0 && mounted == static_cast<std::size_t>(count) ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
    for (const auto& file : files) {
        ::umount2(file.c_str(), MNT_DETACH);
    }
    fs::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptorLimitTest,
                         ::testing::Values(LimitCase{"SixtyFour", 64, 300, true},
                                           LimitCase{"Three", 3, 1, false},
                                           LimitCase{"Four", 4, 1, false},
                                           LimitCase{"Five", 5, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A /proc that is an empty tmpfs, or another PID namespace's: the current
// namespace is still known, first and current.
TEST_F(KernelNamespacesTest, AnEmptyProcFailsDiscoveryButNotTheCurrentNamespace) {
    ASSERT_EQ(::mount("none", "/proc", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    const Discovery discovery = discoverNamespaces();
    ::umount2("/proc", MNT_DETACH);
    EXPECT_EQ(discovery.error, ENOENT);
    ASSERT_EQ(discovery.namespaces.size(), 1U);
    EXPECT_TRUE(discovery.namespaces.front().current);
    ASSERT_TRUE(discovery.namespaces.front().id);
    EXPECT_EQ(discovery.namespaces.front().id->inode, home_);
}

TEST_F(KernelNamespacesTest, AForeignProcStillShowsTheCurrentNamespace) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // pid 1 of a PID namespace of its own, in this network namespace, which
    // mounts that namespace's /proc over this one.
    const long child = ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, 0);
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        ::close(ready[0]);
        const bool mounted = ::mount("proc", "/proc", "proc", 0, nullptr) == 0;
        if (!mounted || ::write(ready[1], "1", 1) != 1) ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool mounted = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    std::optional<Discovery> discovery;
    if (mounted) discovery = discoverNamespaces();
    ::kill(static_cast<pid_t>(child), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(child), &status, 0);
    ::umount2("/proc", MNT_DETACH);
    ASSERT_TRUE(mounted);
    ASSERT_FALSE(discovery->namespaces.empty());
    const NetworkNamespace& current = discovery->namespaces.front();
    EXPECT_TRUE(current.current);
    ASSERT_TRUE(current.id);
    EXPECT_EQ(current.id->inode, home_);
    // The foreign pid 1 lives here too, and is counted here.
    ASSERT_FALSE(current.lowestProcesses.empty());
    EXPECT_EQ(current.lowestProcesses.front().pid, 1);
}

}  // namespace
}  // namespace linkreport::netns

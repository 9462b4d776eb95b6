// SPDX-License-Identifier: MIT
// Discovery and entry against the real kernel, as root: namespaces held by
// a process, a thread, a descriptor, a mount in this or another mount
// namespace, found, opened again, entered on a thread and gone when their
// holders are; unprivileged, with few descriptors, and with a /proc that is
// none or another PID namespace's. Every mount is made in a private mount
// namespace of the test process, so that none outlives it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "netns/child.h"
#include "netns/namespace_files.h"
#include "netns/namespaces.h"
#include "netns/socket_copies.h"
#include "support/stalling_fuse.h"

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

// In a holder: makes a socket in a new namespace and goes back, so that
// the socket alone holds that namespace; its inode, or 0 on failure.
std::uint64_t leaveASocketInANewNamespace() {
    const UniqueFd home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!home || ::unshare(CLONE_NEWNET) != 0) return 0;
    const std::uint64_t inode = inodeOf("/proc/self/ns/net");
    // Left open, on purpose, for the rest of the holder's life.
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return socket >= 0 && ::setns(home.get(), CLONE_NEWNET) == 0 ? inode : 0;
}

// A socket made in a namespace that its maker has left: nothing in /proc
// shows the namespace but the socket's own namespace, copied out of it.
TEST_F(KernelNamespacesTest, ANamespaceHeldOnlyByASocketIsFoundAndOpenedThroughIt) {
    Holder holder([](int out) {
        const std::uint64_t inode = leaveASocketInANewNamespace();
        return inode != 0 && say(out, inode);
    });
    ASSERT_NE(holder.inode(), 0U) << "no namespace held by a socket";
    ASSERT_NE(holder.inode(), home_);

    Discovery discovery = discoverNamespaces();
    const NetworkNamespace* found = find(discovery, holder.inode());
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->mountPaths.empty());
    EXPECT_EQ(found->processCount, 1U);
    ASSERT_EQ(found->sources.size(), 1U);
    EXPECT_EQ(found->sources[0].kind, NamespaceSource::Kind::socket);
    EXPECT_EQ(found->sources[0].pid, holder.pid());
    EXPECT_TRUE(discovery.uninspected.sockets.empty());
    ASSERT_TRUE(found->sources[0].held);
    EXPECT_EQ(insideOf(NamespaceOpener().open(*found)), named(holder.inode()));
    // Held from its first checked copy on, it is entered without another,
    // and stays while the discovery holds it, its socket gone; let go, it
    // is gone.
    holder.stop();
    EXPECT_EQ(insideOf(NamespaceOpener().open(*found)), named(holder.inode()));
    releaseHeldNamespaces(discovery);
    EXPECT_EQ(openErrorOf(NamespaceOpener().open(*found)), ENOENT);
}

// How often the calling thread, and the processes it starts later, enter
// pidfd_getfd from its making on, read from the kernel's tracepoint; a
// process's count is there once it has ended. None where there is no such
// tracepoint.
class CopyCounter {
public:
    CopyCounter() {
        constexpr const char* tracing = "/sys/kernel/tracing";
        const std::string id = std::string(tracing) + "/events/syscalls/sys_enter_pidfd_getfd/id";
        // The caller's mount namespace is its own, and the mount goes with it.
        if (!fs::exists(id)) ::mount("tracefs", tracing, "tracefs", 0, nullptr);
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.inherit = 1;
        if (!(std::ifstream(id) >> attr.config)) return;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is variadic.
        fd_ = UniqueFd(static_cast<int>(
            ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC)));
    }
    std::optional<std::uint64_t> count() const {
        std::uint64_t value = 0;
        if (!fd_ || ::read(fd_.get(), &value, sizeof value) != sizeof value) return std::nullopt;
        return value;
    }

private:
    UniqueFd fd_;
};

// The distinct socket inodes of the descriptors of every process in /proc
// but this one.
std::set<std::string> socketsOfOthers() {
    std::set<std::string> sockets;
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(::getpid()))
            continue;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
            if (const std::string link = netLink(fd.path()); link.starts_with("socket:["))
                sockets.insert(link);
        }
    }
    return sockets;
}

// Gives up CAP_SYS_PTRACE for good, so that another process of root's may be
// copied from only where the credentials match or a user namespace of
// root's own holds it. False on failure.
bool dropPtrace() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is variadic.
    if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
    constexpr std::uint32_t ptrace = 1U << CAP_SYS_PTRACE;
    data[0].effective &= ~ptrace;
    data[0].permitted &= ~ptrace;
    data[0].inheritable &= ~ptrace;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is variadic.
    return ::syscall(SYS_capset, &header, data.data()) == 0;
}

// A socket in a namespace of its own, held by its maker and by the children
// it forked, each counted in the namespace once a copy has told it. Without
// CAP_SYS_PTRACE and with a real uid that is not root's, a copy from a
// process of root's is refused (EPERM); one from a process in a user
// namespace of root's is not.
struct SharedCase {
    const char* name;
    // Whether copies from root's processes are refused, and whether the
    // first child, in a user namespace of its own, is copied from still.
    bool refused;
    bool firstChildCopyable;
    // The holders counted in the namespace, and the copies made.
    std::size_t counted;
    std::uint64_t copies;
};

void PrintTo(const SharedCase& c, std::ostream* out) {
    *out << c.name;
}

class SharedSocketTest : public KernelNamespacesTest,
                         public ::testing::WithParamInterface<SharedCase> {};

constexpr int sharingChildren = 5;

// Alone in a PID namespace, whose /proc shows no other process's sockets.
TEST_P(SharedSocketTest, IsCopiedUntilACopySucceeds) {
    const SharedCase& c = GetParam();
    if (c.firstChildCopyable &&
        linkreport::testing::runInChild([] { return ::unshare(CLONE_NEWUSER); }) != 0)
        GTEST_SKIP() << "no user namespaces here";
    const int code = linkreport::testing::runInChild([&] {
        if (::unshare(CLONE_NEWPID) != 0) return 2;
        return linkreport::testing::runInChild([&] {
            // pid 1 of its PID namespace, with a /proc of that namespace that
            // goes with its mount namespace.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", 0, nullptr) != 0 || (c.refused && !dropPtrace()))
                return 3;
            Holder holder([&c](int out) {
                const std::uint64_t inode = leaveASocketInANewNamespace();
                int ready[2];
                if (inode == 0 || ::pipe(ready) != 0) return false;
                for (int i = 0; i < sharingChildren; ++i) {
                    const pid_t child = ::fork();
                    if (child < 0) return false;
                    if (child == 0) {
                        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                        const bool own = i == 0 && c.firstChildCopyable;
                        if ((own && ::unshare(CLONE_NEWUSER) != 0) ||
                            ::write(ready[1], "1", 1) != 1)
                            ::_exit(1);
                        for (;;)
                            ::pause();
                    }
                }
                char said = 0;
                for (int i = 0; i < sharingChildren; ++i)
                    if (::read(ready[0], &said, 1) != 1) return false;
                return say(out, inode);
            });
            if (holder.inode() == 0 || holder.inode() == home_) return 4;
            const std::size_t sockets = socketsOfOthers().size();
            if (c.refused && ::setresuid(linkreport::testing::nobodyId, 0, 0) != 0) return 5;

            const CopyCounter copies;
            const Discovery discovery = discoverNamespaces();
            // The helper that copied, this pid 1's once orphaned, ends when
            // discovery does.
            const pid_t helper = ::waitpid(-1, nullptr, 0);
            if (helper <= 0 || helper == holder.pid()) return 11;
            const std::optional<std::uint64_t> copied = copies.count();
            const NetworkNamespace* found = find(discovery, holder.inode());
            if (c.counted == 0) {
                const auto refused = discovery.uninspected.sockets.find(EPERM);
                if (found != nullptr || discovery.uninspected.sockets.size() != 1 ||
                    refused == discovery.uninspected.sockets.end() ||
                    refused->second != sharingChildren + 1)
                    return 6;
            } else {
                if (found == nullptr || found->processCount != c.counted ||
                    !discovery.uninspected.sockets.empty())
                    return 7;
                // The lowest holder whose copy, or another's, told the
                // namespace; a new PID namespace hands out its pids in order.
                const pid_t lowest = holder.pid() + (c.refused ? 1 : 0);
                if (found->sources.size() != 2 || found->sources[0].pid != lowest ||
                    found->sources[0].kind != NamespaceSource::Kind::socket ||
                    found->lowestProcesses.size() != 3 ||
                    found->lowestProcesses.front().pid != lowest)
                    return 8;
                if (insideOf(NamespaceOpener().open(*found)) != named(holder.inode())) return 9;
            }
            if (!copied) return 77;
            if (sockets == 1 && *copied == c.copies) return 0;
            std::fprintf(stderr, "%zu copies of %zu sockets\n", static_cast<std::size_t>(*copied),
                         sockets);
            return 10;
        });
    });
    if (code == 77) GTEST_SKIP() << "no sys_enter_pidfd_getfd tracepoint to count the copies by";
    EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharedSocketTest,
    ::testing::Values(SharedCase{"ByForkedChildren", false, false, sharingChildren + 1, 1},
                      SharedCase{"RefusedByTheFirstHolder", true, true, sharingChildren, 2},
                      SharedCase{"RefusedByEveryHolder", true, false, 0, sharingChildren + 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The state letter of process `pid` in /proc/PID/stat, or '?'.
char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(") ");
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// A descriptor that is a FUSE file by the time it is copied, though its
// link showed the socket: the helper finds it is no socket without asking
// the file system, answers at once, and is the one whose close of it waits
// on a FLUSH that never comes; the socket's other descriptor still tells
// its namespace.
TEST_F(KernelNamespacesTest, ACopyThatIsNotTheSocketAskedBlocksOnlyTheHelper) {
    char directory[] = "/tmp/linkreport-fuse-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    // Declared first, so that the file system stops before the holder is
    // killed, whose own close of its file would wait too.
    std::optional<Holder> holder;
    std::optional<linkreport::testing::StallingFuse> fuse;
    fuse.emplace(directory);
    if (!fuse->unavailable().empty()) {
        const std::string why = fuse->unavailable();
        fuse.reset();
        ::rmdir(directory);
        GTEST_SKIP() << why;
    }
    const std::string file = fuse->file();
    holder.emplace([&file](int out) {
        const UniqueFd home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!home || ::unshare(CLONE_NEWNET) != 0) return false;
        const std::uint64_t inode = inodeOf("/proc/self/ns/net");
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int opened = ::open(file.c_str(), O_RDONLY);
        // Nothing is closed here: a close of the file would wait too.
        return socket >= 0 && opened >= 0 && ::setns(home.get(), CLONE_NEWNET) == 0 &&
               ::dup2(socket, 900) == 900 && ::dup2(opened, 777) == 777 && say(out, inode);
    });
    ASSERT_NE(holder->inode(), 0U) << "the holder made no namespace";
    const std::string socketLink = netLink("/proc/" + std::to_string(holder->pid()) + "/fd/900");
    ASSERT_TRUE(socketLink.starts_with("socket:[")) << socketLink;
    const std::uint64_t socket = std::stoull(socketLink.substr(8));
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, holder->pid(), 0U)));
    ASSERT_TRUE(process) << std::strerror(errno);

    pid_t helper = 0;
    {
        SocketCopier copier;
        const std::vector<SocketRequest> asked = {{777, socket}, {900, socket}};
        const std::vector<SocketAnswer> answers = copier.namespacesOf(process, asked);
        helper = copier.helper();
        ASSERT_EQ(answers.size(), 2U);
        EXPECT_EQ(answers[0].error, EBADF);
        EXPECT_EQ(answers[1].error, 0);
        EXPECT_EQ(answers[1].space.inode, holder->inode());
        ASSERT_TRUE(answers[1].held);
        EXPECT_EQ(files::networkNamespaceOf(answers[1].held), answers[1].space);
        // Checked, not yet closed: nothing has asked the server anything.
        EXPECT_EQ(fuse->nextUnanswered(std::chrono::milliseconds(0)), 0);
    }
    ASSERT_GT(helper, 0);
    // The copier is gone, and its helper, ending, waits in its close.
    EXPECT_EQ(fuse->nextUnanswered(std::chrono::seconds(60)), helper);
    // Asleep in that close (interruptibly until a signal comes, and then not).
    const char state = stateOf(helper);
    EXPECT_TRUE(state == 'S' || state == 'D') << state;
    fuse.reset();
    ::rmdir(directory);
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

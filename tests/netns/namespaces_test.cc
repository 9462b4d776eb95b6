// SPDX-License-Identifier: MIT
// Discovery over a fake /proc tree: each PID/ns/net is a symbolic link to a
// regular file that stands for a namespace, so that processes sharing a
// namespace share an inode, as they do on nsfs; a thread's is under
// PID/task/TID, a descriptor's link reads net:[INODE] as the kernel's does,
// and the mountinfo texts name the files' device and inodes. The tree is
// no procfs, so the current namespace is found apart from it, and always
// comes first.

#include "netns/namespaces.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "netns/child.h"
#include "netns/mountinfo_text.h"

namespace linkreport::netns {
namespace {

namespace fs = std::filesystem;

// Removes `name` under `parent` and everything below it a level at a time,
// so that no path it uses grows past PATH_MAX, as remove_all's would.
void removeTree(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(directory)) {
        const std::string entry = item->d_name;
        if (entry != "." && entry != "..") names.push_back(entry);
    }
    for (const auto& entry : names) {
        if (::unlinkat(fd, entry.c_str(), 0) != 0) removeTree(fd, entry.c_str());
    }
    ::closedir(directory);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

class FakeProc {
public:
    explicit FakeProc(const fs::path& base = fs::temp_directory_path()) {
        std::string pattern = (base / "linkreport-fakeproc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        // Readable by everyone, for the tests that run as nobody.
        fs::permissions(root_, fs::perms(0755));
        for (const char* directory : {"proc", "ns", "mnt", "proc/thread-self/ns"}) {
            fs::create_directories(root_ / directory);
            fs::permissions(root_ / directory, fs::perms(0755));
        }
        addMountNamespace("own");
        fs::create_symlink(root_ / "ns/mnt-own", root_ / "proc/thread-self/ns/mnt");
        writeMountinfo("thread-self", "");
    }
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;
    ~FakeProc() { removeTree(AT_FDCWD, root_.c_str()); }

    fs::path path(const std::string& relative) const { return root_ / relative; }

    // A namespace file ns/NAME; returns its inode.
    std::uint64_t addNamespace(const std::string& name) {
        std::ofstream(root_ / "ns" / name).put('n');
        return inodeOf(root_ / "ns" / name);
    }

    void addMountNamespace(const std::string& name) { addNamespace("mnt-" + name); }

    // proc/PID with ns/net pointing at `target`, ns/mnt at the mount
    // namespace `mounts`, a root that is "/", and, unless `comm` is null, a
    // comm file holding `comm` and a newline.
    void addProcessLinkedTo(const std::string& pid, const fs::path& target, const char* comm,
                            const std::string& mounts = "own") {
        const fs::path process = root_ / "proc" / pid;
        fs::create_directories(process / "ns");
        fs::create_directories(process / "task" / pid);
        fs::create_directories(process / "fd");
        fs::create_symlink(target, process / "ns/net");
        fs::create_symlink(root_ / "ns" / ("mnt-" + mounts), process / "ns/mnt");
        fs::create_symlink("/", process / "root");
        if (comm != nullptr) {
            std::ofstream(process / "comm") << comm << '\n';
        }
    }

    void addProcess(const std::string& pid, const std::string& nsName, const char* comm,
                    const std::string& mounts = "own") {
        addProcessLinkedTo(pid, root_ / "ns" / nsName, comm, mounts);
    }

    // A thread TID of PID in the namespace `nsName`.
    void addThread(const std::string& pid, const std::string& tid, const std::string& nsName) {
        fs::create_directories(root_ / "proc" / pid / "task" / tid / "ns");
        fs::create_symlink(root_ / "ns" / nsName, root_ / "proc" / pid / "task" / tid / "ns/net");
    }

    // Descriptor FD of PID open on the namespace `nsName`: its link reads
    // net:[INODE], and leads to the namespace's file.
    void addDescriptor(const std::string& pid, const std::string& fd, const std::string& nsName) {
        const std::string link = "net:[" + std::to_string(inodeOf(root_ / "ns" / nsName)) + "]";
        const fs::path directory = root_ / "proc" / pid / "fd";
        if (!fs::exists(directory / link)) {
            fs::create_hard_link(root_ / "ns" / nsName, directory / link);
        }
        fs::create_symlink(link, directory / fd);
    }

    // The mountinfo of `pid` (or of "thread-self").
    void writeMountinfo(const std::string& pid, const std::string& text) {
        std::ofstream(root_ / "proc" / pid / "mountinfo", std::ios::binary) << text;
    }

    ProcPaths paths() const { return {(root_ / "proc").string(), false}; }

    static std::uint64_t inodeOf(const fs::path& file) {
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0) {
            throw std::runtime_error("stat failed");
        }
        return status.st_ino;
    }

    // The device the tree's files are on, as mountinfo writes it.
    std::string device() const {
        struct stat status {};
        if (::stat(root_.c_str(), &status) != 0) {
            throw std::runtime_error("stat failed");
        }
        return std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
    }

private:
    fs::path root_;
};

// What a discovered namespace says.
struct Summary {
    std::uint64_t inode = 0;
    std::vector<MountPath> mountPaths{};
    std::vector<ProcessEntry> lowestProcesses{};
    std::size_t processCount = 0;
    int openError = 0;

    friend bool operator==(const Summary&, const Summary&) = default;
};

void PrintTo(const Summary& s, std::ostream* out) {
    *out << "{inode " << s.inode << ", paths";
    for (const auto& p : s.mountPaths) {
        *out << " [" << p.path << "]";
        if (p.mountNamespaceOf) *out << " of " << *p.mountNamespaceOf;
    }
    *out << ", pids";
    for (const auto& p : s.lowestProcesses) {
        *out << " " << p.pid << "(" << p.comm << ")";
    }
    *out << ", count " << s.processCount << ", openError " << s.openError << "}";
}

// The namespaces of the tree, after the current one, which must come
// first, in inode order.
std::vector<Summary> summarise(const Discovery& discovery) {
    std::vector<Summary> out;
    EXPECT_FALSE(discovery.namespaces.empty());
    for (const auto& ns : discovery.namespaces) {
        if (ns.current) {
            EXPECT_EQ(&ns, &discovery.namespaces.front());
            continue;
        }
        out.push_back({ns.id ? ns.id->inode : 0, ns.mountPaths, ns.lowestProcesses, ns.processCount,
                       ns.openError});
    }
    return out;
}

std::vector<Summary> byInode(std::vector<Summary> summaries) {
    std::sort(summaries.begin(), summaries.end(),
              [](const Summary& l, const Summary& r) { return l.inode < r.inode; });
    return summaries;
}

const NetworkNamespace* find(const Discovery& discovery, std::uint64_t inode) {
    for (const auto& ns : discovery.namespaces) {
        if (ns.id && ns.id->inode == inode) return &ns;
    }
    return nullptr;
}

std::string nsfsLine(const FakeProc& tree, int id, const std::string& root, const fs::path& path) {
    return std::to_string(id) + " 29 " + tree.device() + " " + root + " " +
           linkreport::testing::mountinfoEscaped(path.string()) + " rw shared:7 - nsfs nsfs rw\n";
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::string netRoot(std::uint64_t inode) {
    return "net:[" + std::to_string(inode) + "]";
}

MountPath own(const fs::path& path) {
    return {path.string(), std::nullopt};
}

TEST(DiscoveryTest, MergesProcessesAndMountsOfEachNamespace) {
    FakeProc tree;
    const auto b = tree.addNamespace("b");
    const auto c = tree.addNamespace("c");
    const auto d = tree.addNamespace("d");
    for (const auto& [pid, comm] :
         std::map<std::string, const char*>{{"300", "x"}, {"40", "y y"}, {"5", "z"}, {"7", "w"}}) {
        tree.addProcess(pid, "b", comm);
    }
    tree.addProcess("12", "c", "worker");
    // Not PIDs: these must not be counted.
    tree.addProcess("self", "c", "self");
    tree.addProcess("012", "c", "zero");
    tree.addProcess("4x", "c", "mixed");
    // One namespace bind-mounted under awkward names; hard links share the
    // inode, as bind mounts of one namespace do.
    const std::vector<std::string> awkward = {"with space", "back\\slash", "new\nline",
                                              "tab\there"};
    for (const auto& name : awkward) {
        fs::create_hard_link(tree.path("ns/b"), tree.path("mnt/" + name));
    }
    std::string mountinfo =
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "23 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    int id = 100;
    for (const auto& name : awkward) {
        mountinfo += nsfsLine(tree, id++, netRoot(b), tree.path("mnt/" + name));
    }
    mountinfo += nsfsLine(tree, id++, netRoot(b), tree.path("mnt/with space"));  // mounted twice
    mountinfo += nsfsLine(tree, id++, netRoot(d), tree.path("ns/d"));            // no process in it
    // Stale lines: the file there is now another namespace, or is gone; and
    // lines of other kinds of root or file system.
    mountinfo += nsfsLine(tree, id++, netRoot(c), tree.path("ns/b"));
    mountinfo += nsfsLine(tree, id++, netRoot(d), tree.path("mnt/gone"));
    mountinfo += nsfsLine(tree, id++, "mnt:[" + std::to_string(c) + "]", tree.path("ns/c"));
    mountinfo += std::to_string(id) + " 1 " + tree.device() + " " + netRoot(c) + " " +
                 tree.path("ns/c").string() + " rw - tmpfs tmpfs rw\n";
    tree.writeMountinfo("thread-self", mountinfo);

    const std::size_t descriptorsBefore = openDescriptors();
    std::vector<pid_t> visited;
    const Discovery discovery =
        discoverNamespaces(tree.paths(), [&](int directory, pid_t pid, const NamespaceId& space) {
            EXPECT_GE(directory, 0);
            EXPECT_NE(space.inode, 0U);
            visited.push_back(pid);
        });

    // Nothing is held once it returns.
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    std::vector<MountPath> bPaths;
    for (const auto& name : awkward) {
        bPaths.push_back(own(tree.path("mnt/" + name)));
    }
    std::sort(bPaths.begin(), bPaths.end());
    EXPECT_EQ(summarise(discovery), byInode({
                                        {b, bPaths, {{5, "z"}, {7, "w"}, {40, "y y"}}, 4},
                                        {c, {}, {{12, "worker"}}, 1},
                                        {d, {own(tree.path("ns/d"))}, {}, 0},
                                    }));
    EXPECT_TRUE(discovery.uninspected.empty());
    EXPECT_TRUE(discovery.allProcessesSeen);
    EXPECT_EQ(discovery.error, 0);
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<pid_t>{5, 7, 12, 40, 300}));
    // A mount comes before a process among the ways back.
    const NetworkNamespace* mounted = find(discovery, b);
    ASSERT_NE(mounted, nullptr);
    ASSERT_FALSE(mounted->sources.empty());
    EXPECT_EQ(mounted->sources.front().kind, NamespaceSource::Kind::mount);
    EXPECT_EQ(mounted->sources.back().kind, NamespaceSource::Kind::process);
}

// A namespace that no process's own ns/net shows.
struct HiddenCase {
    const char* name;
    void (*hide)(FakeProc& tree);
    // Where it is mounted, in the tree, if it is.
    std::optional<std::string> mountPath;
    std::vector<ProcessEntry> processes;
    NamespaceSource::Kind kind;
};

void PrintTo(const HiddenCase& c, std::ostream* out) {
    *out << c.name;
}

class HiddenNamespaceTest : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenNamespaceTest, IsFoundWithItsHolder) {
    FakeProc tree;
    tree.addNamespace("a");
    const auto hidden = tree.addNamespace("hidden");
    tree.addProcess("10", "a", "holder");
    tree.addProcess("11", "a", "other");
    GetParam().hide(tree);

    const Discovery discovery = discoverNamespaces(tree.paths());

    const NetworkNamespace* found = find(discovery, hidden);
    ASSERT_NE(found, nullptr);
    if (GetParam().mountPath) {
        // Seen in the mount namespace of pids 20 and 21, and read once.
        ASSERT_EQ(found->mountPaths.size(), 1U);
        EXPECT_EQ(found->mountPaths[0].path, tree.path(*GetParam().mountPath).string());
        const auto whose = found->mountPaths[0].mountNamespaceOf;
        EXPECT_TRUE(whose == 20 || whose == 21);
    } else {
        EXPECT_TRUE(found->mountPaths.empty());
    }
    EXPECT_EQ(found->lowestProcesses, GetParam().processes);
    EXPECT_EQ(found->processCount, GetParam().processes.size());
    ASSERT_FALSE(found->sources.empty());
    EXPECT_EQ(found->sources.front().kind, GetParam().kind);
    EXPECT_TRUE(discovery.uninspected.empty());
    // The holder still counts once in its own namespace.
    const NetworkNamespace* a = find(discovery, FakeProc::inodeOf(tree.path("ns/a")));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->processCount, 2U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HiddenNamespaceTest,
    ::testing::Values(
        HiddenCase{"ThreadOnly",
                   [](FakeProc& tree) {
                       tree.addThread("10", "13", "hidden");
                       tree.addThread("10", "14", "hidden");
                   },
                   std::nullopt,
                   {{10, "holder"}},
                   NamespaceSource::Kind::thread},
        HiddenCase{"DescriptorOnly",
                   [](FakeProc& tree) {
                       tree.addDescriptor("10", "3", "hidden");
                       tree.addDescriptor("10", "7", "hidden");
                       tree.addDescriptor("11", "4", "a");
                   },
                   std::nullopt,
                   {{10, "holder"}},
                   NamespaceSource::Kind::descriptor},
        // Mounted in a mount namespace of two other processes, whose
        // mountinfo is read once.
        HiddenCase{"MountInAnotherMountNamespace",
                   [](FakeProc& tree) {
                       tree.addNamespace("c");
                       tree.addMountNamespace("private");
                       fs::create_hard_link(tree.path("ns/hidden"), tree.path("mnt/n"));
                       const auto inode = FakeProc::inodeOf(tree.path("ns/hidden"));
                       for (const char* pid : {"20", "21"}) {
                           tree.addProcess(pid, "c", "runtime", "private");
                           tree.writeMountinfo(
                               pid, nsfsLine(tree, 1, netRoot(inode), tree.path("mnt/n")));
                       }
                   },
                   "mnt/n",
                   {},
                   NamespaceSource::Kind::mount},
        // Every process of that mount namespace but one goes before
        // its mountinfo is read; the mountinfo of that one is read
        // instead, in whatever order the directory lists them.
        HiddenCase{"MountNamespaceReadThroughAnotherProcess",
                   [](FakeProc& tree) {
                       tree.addNamespace("c");
                       tree.addMountNamespace("private");
                       fs::create_hard_link(tree.path("ns/hidden"), tree.path("mnt/n"));
                       const auto inode = FakeProc::inodeOf(tree.path("ns/hidden"));
                       for (int pid = 20; pid <= 30; ++pid)
                           tree.addProcess(std::to_string(pid), "c", "runtime", "private");
                       tree.writeMountinfo("21",
                                           nsfsLine(tree, 1, netRoot(inode), tree.path("mnt/n")));
                   },
                   "mnt/n",
                   {},
                   NamespaceSource::Kind::mount},
        // Kernel threads of that mount namespace, whose root is the
        // initial root file system, under which nothing is mounted;
        // a process of it with the real root shows the mount.
        HiddenCase{
            "MountNamespaceSeenFromAnotherRoot",
            [](FakeProc& tree) {
                tree.addNamespace("c");
                tree.addMountNamespace("private");
                fs::create_hard_link(tree.path("ns/hidden"), tree.path("mnt/n"));
                const auto inode = FakeProc::inodeOf(tree.path("ns/hidden"));
                fs::create_directories(tree.path("rootfs"));
                for (int pid : {2, 3, 4, 5, 6, 7, 8, 9, 20}) {
                    const std::string name = std::to_string(pid);
                    tree.addProcess(name, "c", "kthread", "private");
                    fs::remove(tree.path("proc/" + name + "/root"));
                    fs::create_symlink(tree.path("rootfs"), tree.path("proc/" + name + "/root"));
                    tree.writeMountinfo(name, "");
                }
                tree.addProcess("21", "c", "runtime", "private");
                tree.writeMountinfo("21", nsfsLine(tree, 1, netRoot(inode), tree.path("mnt/n")));
            },
            "mnt/n",
            {},
            NamespaceSource::Kind::mount}),
    [](const auto& info) { return std::string(info.param.name); });

// Two private mount namespaces that each hold the mount: the path is named
// once, with the lowest pid of them.
TEST(DiscoveryTest, APathSeenInTwoMountNamespacesIsNamedOnce) {
    FakeProc tree;
    tree.addNamespace("a");
    const auto hidden = tree.addNamespace("hidden");
    tree.addProcess("10", "a", "holder");
    fs::create_hard_link(tree.path("ns/hidden"), tree.path("mnt/n"));
    const std::string line = nsfsLine(tree, 1, netRoot(hidden), tree.path("mnt/n"));
    for (const auto& [pid, space] : {std::pair("31", "p2"), std::pair("24", "p1")}) {
        tree.addMountNamespace(space);
        tree.addProcess(pid, "a", "runtime", space);
        tree.writeMountinfo(pid, line);
    }

    const Discovery discovery = discoverNamespaces(tree.paths());

    const NetworkNamespace* found = find(discovery, hidden);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->mountPaths, (std::vector<MountPath>{{tree.path("mnt/n").string(), 24}}));
}

TEST(DiscoveryTest, CountsUnreadableEntriesAndSkipsVanishedOnes) {
    FakeProc tree;
    const auto b = tree.addNamespace("b");
    tree.addNamespace("lost");
    tree.addProcess("20", "b", "kept");
    // A link to itself cannot be followed (ELOOP): unreadable, and counted.
    tree.addProcessLinkedTo("30", tree.path("proc/30/ns/net"), "loop");
    tree.addProcessLinkedTo("31", tree.path("proc/31/ns/net"), "loop");
    // Gone between the listing and the reads: the namespace file, or the
    // comm file after the namespace was read.
    tree.addProcessLinkedTo("40", tree.path("ns/missing"), "gone");
    tree.addProcess("41", "lost", nullptr);
    // A thread loops too: the process is counted, its scan is not whole.
    tree.addThread("20", "22", "b");
    fs::remove(tree.path("proc/20/task/22/ns/net"));
    fs::create_symlink(tree.path("proc/20/task/22/ns/net"), tree.path("proc/20/task/22/ns/net"));

    const Discovery discovery = discoverNamespaces(tree.paths());

    // The namespace whose only process vanished is not reported at all.
    EXPECT_EQ(summarise(discovery), (std::vector<Summary>{{b, {}, {{20, "kept"}}, 1}}));
    EXPECT_EQ(discovery.uninspected.processes, (std::map<int, std::size_t>{{ELOOP, 2}}));
    EXPECT_EQ(discovery.uninspected.scans, (std::map<int, std::size_t>{{ELOOP, 1}}));
    EXPECT_FALSE(discovery.allProcessesSeen);
    EXPECT_EQ(discovery.error, 0);
}

// A process's name is read only where a header could show it, whatever
// the order of the walk: the lowest three of each namespace are named,
// also the one among them only through a thread.
// A source that no longer leads to the namespace (its process gone, its pid
// now in another namespace) is passed over for the next.
TEST(OpenNamespaceTest, TriesEverySourceUntilOneLeadsToTheNamespace) {
    FakeProc tree;
    const auto a = tree.addNamespace("a");
    tree.addNamespace("b");
    tree.addProcess("5", "a", "holder");
    tree.addProcess("6", "b", "reused");
    NetworkNamespace space;
    struct stat status {};
    ASSERT_EQ(::stat(tree.path("ns/a").c_str(), &status), 0);
    space.id = NamespaceId{static_cast<std::uint64_t>(status.st_dev), a};
    const auto process = [](pid_t pid) {
        return NamespaceSource{NamespaceSource::Kind::process, pid, 0, {}, std::nullopt, nullptr};
    };
    space.sources = {process(99), process(6), process(5)};
    NamespaceOpener opener(tree.paths());
    auto opened = opener.open(space);
    ASSERT_TRUE(std::holds_alternative<UniqueFd>(opened)) << std::get<int>(opened);
    ASSERT_EQ(::fstat(std::get<UniqueFd>(opened).get(), &status), 0);
    EXPECT_EQ(status.st_ino, a);
    space.sources.pop_back();
    opened = opener.open(space);
    ASSERT_TRUE(std::holds_alternative<int>(opened));
    EXPECT_EQ(std::get<int>(opened), ENOENT);
}

// Whatever /proc shows, a child PID namespace's processes are not all of
// the host's: its own ns/pid, which tells, is not the initial namespace's
// (inode 4026531836, which no file of the tree has).
TEST(DiscoveryTest, AChildPidNamespaceLeavesProcessesUnseen) {
    FakeProc tree;
    tree.addNamespace("a");
    tree.addProcess("5", "a", "sh");
    const Discovery initial = discoverNamespaces(tree.paths());
    EXPECT_FALSE(initial.childPidNamespace);
    EXPECT_TRUE(initial.allProcessesSeen);
    for (const char* own : {"proc/thread-self/ns/pid", "proc/5/ns/pid"}) {
        SCOPED_TRACE(own);
        std::ofstream(tree.path(own)).put('p');
        if (std::string_view(own) == "proc/5/ns/pid") {
            fs::remove(tree.path("proc/thread-self/ns/pid"));
            fs::create_symlink("5", tree.path("proc/self"));
        }
        const Discovery child = discoverNamespaces(tree.paths());
        EXPECT_TRUE(child.childPidNamespace);
        EXPECT_FALSE(child.allProcessesSeen);
        EXPECT_TRUE(child.uninspected.empty());
        EXPECT_EQ(child.error, 0);
        const NetworkNamespace* a = find(child, FakeProc::inodeOf(tree.path("ns/a")));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->processCount, 1U);
    }
}

TEST(DiscoveryTest, TheLowestProcessesOfEachNamespaceAreNamed) {
    FakeProc tree;
    const auto b = tree.addNamespace("b");
    const auto c = tree.addNamespace("c");
    tree.addProcess("10", "b", "a");
    tree.addProcess("11", "b", "b");
    tree.addProcess("12", "b", "c");
    tree.addProcess("13", "b", "x");
    tree.addProcess("14", "b", "d");
    tree.addThread("14", "15", "c");

    const Discovery discovery = discoverNamespaces(tree.paths());

    // In inode order, which the file system chose for the two files.
    EXPECT_EQ(summarise(discovery),
              byInode({{b, {}, {{10, "a"}, {11, "b"}, {12, "c"}}, 5}, {c, {}, {{14, "d"}}, 1}}));
    EXPECT_TRUE(discovery.uninspected.empty());
}

TEST(DiscoveryTest, ProcessesOfOtherUsersAreUninspectedWithEacces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    FakeProc tree;
    tree.addNamespace("b");
    tree.addNamespace("private");
    tree.addProcess("2", "b", "open");
    tree.addProcess("3", "private", "closed");
    tree.addProcess("4", "private", "closed");
    // Only its owner may look inside a process's directory.
    fs::permissions(tree.path("proc/3"), fs::perms(0700));
    fs::permissions(tree.path("proc/4"), fs::perms(0700));
    const ProcPaths paths = tree.paths();

    const int code = linkreport::testing::runInChild([&] {
        if (!linkreport::testing::becomeNobody()) {
            return 2;
        }
        const Discovery discovery = discoverNamespaces(paths);
        if (discovery.namespaces.size() != 2 || !discovery.namespaces[0].current) {
            return 3;
        }
        return discovery.uninspected.processes == std::map<int, std::size_t>{{EACCES, 2}} &&
                       !discovery.allProcessesSeen
                   ? 0
                   : 4;
    });
    EXPECT_EQ(code, 0);
}

// Many namespaces, each with one process and mounted once, discovered in a
// child under a descriptor limit far below their number: every one is
// found, for the walk holds a few descriptors at a time.
TEST(DiscoveryTest, ADescriptorLimitBelowTheNamespaceCountLosesNothing) {
    FakeProc tree;
    std::string mountinfo;
    constexpr int count = 300;
    for (int i = 0; i < count; ++i) {
        const std::string name = "n" + std::to_string(i);
        const auto inode = tree.addNamespace(name);
        tree.addProcess(std::to_string(i + 100), name, "sleep");
        mountinfo += nsfsLine(tree, i, netRoot(inode), tree.path("ns/" + name));
    }
    tree.writeMountinfo("thread-self", mountinfo);
    const ProcPaths paths = tree.paths();
    const int code = linkreport::testing::runInChild([&] {
        const rlimit limit{16, 16};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 2;
        }
        const Discovery discovery = discoverNamespaces(paths);
        std::size_t processes = 0;
        std::size_t mounted = 0;
        for (const auto& ns : discovery.namespaces) {
            processes += ns.processCount;
            mounted += ns.mountPaths.size();
        }
        if (discovery.error != 0 || !discovery.uninspected.empty()) {
            return 3;
        }
        return discovery.namespaces.size() == count + 1 && processes == count && mounted == count
                   ? 0
                   : 4;
    });
    EXPECT_EQ(code, 0);
}

// What is no /proc, or whose own mounts cannot be read, fails discovery;
// the current namespace is still there.
struct FailureCase {
    const char* name;
    void (*spoil)(FakeProc& tree, ProcPaths& paths);
    int error;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class DiscoveryFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DiscoveryFailureTest, IsAnErrorBesideTheCurrentNamespace) {
    FakeProc tree;
    tree.addNamespace("b");
    tree.addProcess("2", "b", "sleep");
    ProcPaths paths = tree.paths();
    GetParam().spoil(tree, paths);
    const Discovery discovery = discoverNamespaces(paths);
    EXPECT_EQ(discovery.error, GetParam().error);
    EXPECT_FALSE(discovery.allProcessesSeen) << "a failed discovery has not seen every process";
    ASSERT_FALSE(discovery.namespaces.empty());
    EXPECT_TRUE(discovery.namespaces.front().current);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryFailureTest,
    ::testing::Values(FailureCase{"NotProcfs",
                                  [](FakeProc&, ProcPaths& paths) { paths.requireProcfs = true; },
                                  ENOENT},
                      FailureCase{"NoProc",
                                  [](FakeProc& tree, ProcPaths& paths) {
                                      paths.procRoot = tree.path("nowhere").string();
                                  },
                                  ENOENT},
                      FailureCase{"MountinfoUnreadable",
                                  [](FakeProc& tree, ProcPaths&) {
                                      fs::remove(tree.path("proc/thread-self/mountinfo"));
                                      fs::create_directory(tree.path("proc/thread-self/mountinfo"));
                                  },
                                  EISDIR}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Mount points that are no longer what mountinfo says.

// Where the tree lives. Under the temporary directory, which everyone may
// write to, or under /run, where only root may.
struct MountDirectoryCase {
    const char* name;
    bool underRun;
    // Whether the mount points' directory is left writable by its group.
    bool groupWritable;
};

void PrintTo(const MountDirectoryCase& c, std::ostream* out) {
    *out << c.name;
}

class MountPointTest : public ::testing::TestWithParam<MountDirectoryCase> {};

// Whatever the mount point became, discovery neither blocks on it nor takes
// it for the namespace; the real ones are found, and so is one whose path
// is longer than PATH_MAX.
TEST_P(MountPointTest, OnlyTheNamespaceItselfIsTaken) {
    if (GetParam().underRun && ::geteuid() != 0) GTEST_SKIP() << "needs root to write to /run";
    FakeProc tree(GetParam().underRun ? fs::path("/run") : fs::temp_directory_path());
    if (GetParam().groupWritable) fs::permissions(tree.path("mnt"), fs::perms(0775));
    const auto held = tree.addNamespace("held");
    const auto loose = tree.addNamespace("loose");
    const auto deep = tree.addNamespace("deep");
    tree.addProcess("2", "held", "sleep");
    ASSERT_EQ(::mkfifo(tree.path("mnt/fifo").c_str(), 0600), 0);
    fs::create_symlink(tree.path("ns/loose"), tree.path("mnt/symlink"));
    fs::create_symlink(tree.path("ns/held"), tree.path("mnt/held-symlink"));
    fs::create_directory(tree.path("mnt/directory"));
    fs::create_hard_link(tree.path("ns/loose"), tree.path("mnt/loose"));
    fs::create_hard_link(tree.path("ns/held"), tree.path("mnt/held"));
    // Twenty levels of 250 bytes: 5000 bytes of path.
    fs::path long_path = tree.path("mnt");
    {
        UniqueFd directory(::open(long_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < 20; ++i) {
            const std::string name(250, static_cast<char>('a' + i));
            ASSERT_EQ(::mkdirat(directory.get(), name.c_str(), 0755), 0);
            directory =
                UniqueFd(::openat(directory.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            long_path /= name;
        }
        ASSERT_EQ(::linkat(AT_FDCWD, tree.path("ns/deep").c_str(), directory.get(), "deep", 0), 0);
        long_path /= "deep";
    }
    ASSERT_GT(long_path.string().size(), std::size_t{PATH_MAX});
    std::string mountinfo;
    int id = 100;
    for (const char* name : {"fifo", "symlink", "directory", "missing", "loose"})
        mountinfo += nsfsLine(tree, id++, netRoot(loose), tree.path(std::string("mnt/") + name));
    for (const char* name : {"held-symlink", "fifo", "held"})
        mountinfo += nsfsLine(tree, id++, netRoot(held), tree.path(std::string("mnt/") + name));
    mountinfo += nsfsLine(tree, id++, netRoot(deep), long_path);
    tree.writeMountinfo("thread-self", mountinfo);

    const Discovery discovery = discoverNamespaces(tree.paths());
    EXPECT_EQ(summarise(discovery), byInode({
                                        {held, {own(tree.path("mnt/held"))}, {{2, "sleep"}}, 1},
                                        {loose, {own(tree.path("mnt/loose"))}, {}, 0},
                                        {deep, {own(long_path)}, {}, 0},
                                    }));
    EXPECT_TRUE(discovery.uninspected.empty());
    // The long path is a way back like any other, the same way.
    const NetworkNamespace* found = find(discovery, deep);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->sources.size(), 1U);
    EXPECT_EQ(found->sources.front().path, long_path.string());
}

INSTANTIATE_TEST_SUITE_P(Table, MountPointTest,
                         ::testing::Values(MountDirectoryCase{"UnderTemporary", false, false},
                                           MountDirectoryCase{"UnderRun", true, false},
                                           MountDirectoryCase{"UnderRunGroupWritable", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<NamespaceMount> mounts;
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class ParseMountinfoTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMountinfoTest, FindsNetworkNamespaceMounts) {
    EXPECT_EQ(parseMountinfo(GetParam().text), GetParam().mounts);
}

// The nsfs device of every line below but one.
const std::uint64_t nsfs = ::makedev(0, 4);

const std::string ipNetns =
    "1133 29 0:4 net:[4026532290] /run/netns/blue rw shared:596 - nsfs nsfs rw\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMountinfoTest,
    ::testing::Values(
        ParseCase{"empty", "", {}},
        ParseCase{"ip_netns", ipNetns, {{4026532290, "/run/netns/blue", nsfs}}},
        ParseCase{"no_final_newline",
                  ipNetns.substr(0, ipNetns.size() - 1),
                  {{4026532290, "/run/netns/blue", nsfs}}},
        ParseCase{"no_optional_fields",
                  "40 29 0:4 net:[4026532291] /run/docker/netns/abc rw - nsfs nsfs rw\n",
                  {{4026532291, "/run/docker/netns/abc", nsfs}}},
        ParseCase{"several_optional_fields",
                  "40 29 0:4 net:[7] /a rw shared:1 master:2 propagate_from:3 - nsfs nsfs rw\n",
                  {{7, "/a", nsfs}}},
        ParseCase{"escapes",
                  "40 29 0:4 net:[8] /a\\040b\\011c\\012d\\134e rw - nsfs nsfs rw\n",
                  {{8, "/a b\tc\nd\\e", nsfs}}},
        ParseCase{"order_and_duplicates_kept",
                  "1 2 0:4 net:[9] /x rw - nsfs nsfs rw\n"
                  "3 2 0:4 net:[5] /y rw - nsfs nsfs rw\n"
                  "4 2 0:4 net:[9] /x rw - nsfs nsfs rw\n",
                  {{9, "/x", nsfs}, {5, "/y", nsfs}, {9, "/x", nsfs}}},
        ParseCase{"skips_bad_lines_keeps_good",
                  "garbage\n\n" + ipNetns + "1 2 3\n",
                  {{4026532290, "/run/netns/blue", nsfs}}},
        ParseCase{"other_file_systems",
                  "22 1 0:21 net:[9] /proc rw - proc proc rw\n"
                  "23 1 0:4 net:[9] /n rw - nsfsx nsfs rw\n",
                  {}},
        ParseCase{"other_namespace_kinds",
                  "40 29 0:4 mnt:[4026531841] /m rw - nsfs nsfs rw\n"
                  "41 29 0:4 uts:[4026531838] /u rw - nsfs nsfs rw\n"
                  "42 29 0:4 / /n rw - nsfs nsfs rw\n",
                  {}},
        ParseCase{"bad_inodes",
                  "1 2 0:4 net:[] /a rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[0] /a rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[012] /a rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[+12] /a rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[12x] /a rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[18446744073709551616] /a rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[12 /a rw - nsfs nsfs rw\n"
                  "1 2 0:4 xnet:[12] /a rw - nsfs nsfs rw\n",
                  {}},
        ParseCase{"largest_inode",
                  "1 2 0:4 net:[18446744073709551615] /a rw - nsfs nsfs rw\n",
                  {{18446744073709551615U, "/a", nsfs}}},
        ParseCase{"bad_escapes_and_bare_tabs",
                  "1 2 0:4 net:[3] /a\\041 rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[3] /a\\04 rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[3] /a\\ rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[3] /a\\000b rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[3] /a\\\\ rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[3] /a\tb rw - nsfs nsfs rw\n",
                  {}},
        ParseCase{"relative_or_empty_or_nul_paths",
                  "1 2 0:4 net:[3] run/netns/a rw - nsfs nsfs rw\n"
                  "1 2 0:4 net:[3]  rw - nsfs nsfs rw\n" +
                      std::string("1 2 0:4 net:[3] /a\0b rw - nsfs nsfs rw\n", 39),
                  {}},
        ParseCase{"separator_missing_or_misplaced",
                  "1 2 0:4 net:[3] /a rw nsfs nsfs rw\n"
                  "1 2 0:4 net:[3] /a - nsfs nsfs rw\n"
                  "1 2 0:4 net:[3] /a rw - nsfs nsfs\n"
                  "1 2 0:4 net:[3] /a rw - nsfs nsfs rw extra\n"
                  "1 2 0:4 net:[3] /a rw -\n",
                  {}},
        ParseCase{"device_numbers",
                  "1 2 259:1048575 net:[3] /a rw - nsfs nsfs rw\n",
                  {{3, "/a", ::makedev(259, 1048575)}}},
        ParseCase{"bad_devices",
                  "1 2 0 net:[3] /a rw - nsfs nsfs rw\n"
                  "1 2 0: net:[3] /a rw - nsfs nsfs rw\n"
                  "1 2 :4 net:[3] /a rw - nsfs nsfs rw\n"
                  "1 2 x:4 net:[3] /a rw - nsfs nsfs rw\n"
                  "1 2 -1:4 net:[3] /a rw - nsfs nsfs rw\n"
                  "1 2 0:4:5 net:[3] /a rw - nsfs nsfs rw\n",
                  {}},
        ParseCase{"double_spaces_shift_fields", "1 2 0:4  net:[3] /a rw - nsfs nsfs rw\n", {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linkreport::netns

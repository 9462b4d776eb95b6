// SPDX-License-Identifier: MIT
// Discovery over a fake /proc tree: each PID/ns/net is a symbolic link to a
// regular file that stands for a namespace, so that processes sharing a
// namespace share an inode, as they do on nsfs. The mountinfo texts name
// those inodes.

#include "netns/namespaces.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netns/child.h"
#include "netns/mountinfo_text.h"

namespace linkreport::netns {
namespace {

namespace fs = std::filesystem;

class FakeProc {
public:
    explicit FakeProc(const fs::path& base = fs::temp_directory_path()) {
        std::string pattern = (base / "linkreport-fakeproc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        // Readable by everyone, for the tests that run as nobody.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        for (const char* directory : {"proc", "ns", "mnt"}) {
            fs::create_directories(root_ / directory);
            fs::permissions(root_ / directory, fs::perms(0755));
        }
    }
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;
    ~FakeProc() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path path(const std::string& relative) const { return root_ / relative; }

    // A namespace file ns/NAME; returns its inode.
    std::uint64_t addNamespace(const std::string& name) {
        std::ofstream(root_ / "ns" / name).put('n');
        return inodeOf(root_ / "ns" / name);
    }

    // proc/PID with ns/net pointing at `target` and, unless `comm` is null,
    // a comm file holding `comm` and a newline.
    void addProcessLinkedTo(const std::string& pid, const fs::path& target, const char* comm) {
        fs::create_directories(root_ / "proc" / pid / "ns");
        fs::create_symlink(target, root_ / "proc" / pid / "ns" / "net");
        if (comm != nullptr) {
            std::ofstream(root_ / "proc" / pid / "comm") << comm << '\n';
        }
    }

    void addProcess(const std::string& pid, const std::string& nsName, const char* comm) {
        addProcessLinkedTo(pid, root_ / "ns" / nsName, comm);
    }

    void writeMountinfo(const std::string& text) {
        std::ofstream(root_ / "mountinfo", std::ios::binary) << text;
    }

    ProcPaths paths(const std::string& ownName) const {
        return {(root_ / "proc").string(), (root_ / "mountinfo").string(),
                (root_ / "ns" / ownName).string()};
    }

    static std::uint64_t inodeOf(const fs::path& file) {
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0) {
            throw std::runtime_error("stat failed");
        }
        return status.st_ino;
    }

private:
    fs::path root_;
};

// What a discovered namespace says, without its descriptor.
struct Summary {
    std::uint64_t inode = 0;
    bool current = false;
    std::vector<std::string> mountPaths{};
    std::vector<ProcessEntry> lowestProcesses{};
    std::size_t processCount = 0;

    friend bool operator==(const Summary&, const Summary&) = default;
};

void PrintTo(const Summary& s, std::ostream* out) {
    *out << "{inode " << s.inode << (s.current ? ", current" : "") << ", paths";
    for (const auto& p : s.mountPaths) {
        *out << " [" << p << "]";
    }
    *out << ", pids";
    for (const auto& p : s.lowestProcesses) {
        *out << " " << p.pid << "(" << p.comm << ")";
    }
    *out << ", count " << s.processCount << "}";
}

std::vector<Summary> summarise(const Discovery& discovery) {
    std::vector<Summary> out;
    for (const auto& ns : discovery.namespaces) {
        out.push_back(
            {ns.id.inode, ns.current, ns.mountPaths, ns.lowestProcesses, ns.processCount});
    }
    return out;
}

// Every handle is open, on the namespace it belongs to.
bool handlesPinTheirNamespaces(const Discovery& discovery) {
    for (const auto& ns : discovery.namespaces) {
        struct stat status {};
        if (!ns.handle || ::fstat(ns.handle.get(), &status) != 0 || status.st_ino != ns.id.inode ||
            status.st_dev != ns.id.device) {
            return false;
        }
    }
    return true;
}

std::string nsfsLine(int id, const std::string& root, const fs::path& path) {
    return std::to_string(id) + " 29 0:4 " + root + " " +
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

TEST(DiscoveryTest, MergesProcessesAndMountsOfEachNamespace) {
    FakeProc tree;
    const auto own = tree.addNamespace("own");
    const auto b = tree.addNamespace("b");
    const auto c = tree.addNamespace("c");
    const auto d = tree.addNamespace("d");
    tree.addProcess("1", "own", "init");
    tree.addProcess("2", "own", "kthreadd");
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
        mountinfo += nsfsLine(id++, netRoot(b), tree.path("mnt/" + name));
    }
    mountinfo += nsfsLine(id++, netRoot(b), tree.path("mnt/with space"));  // a second mount there
    mountinfo += nsfsLine(id++, netRoot(d), tree.path("ns/d"));            // no process in it
    // Stale lines: the file there is now another namespace, or is gone; and
    // lines of other kinds of root or file system.
    mountinfo += nsfsLine(id++, netRoot(c), tree.path("ns/b"));
    mountinfo += nsfsLine(id++, netRoot(d), tree.path("mnt/gone"));
    mountinfo += nsfsLine(id++, "mnt:[" + std::to_string(c) + "]", tree.path("ns/c"));
    mountinfo += std::to_string(id) + " 1 0:5 " + netRoot(c) + " " + tree.path("ns/c").string() +
                 " rw - tmpfs tmpfs rw\n";
    tree.writeMountinfo(mountinfo);

    const std::size_t descriptorsBefore = openDescriptors();
    auto discovery = std::make_unique<Discovery>(discoverNamespaces(tree.paths("own")));

    // One descriptor per namespace, every other one closed; and those go
    // with the result.
    EXPECT_EQ(openDescriptors(), descriptorsBefore + discovery->namespaces.size());
    std::vector<std::string> bPaths;
    for (const auto& name : awkward) {
        bPaths.push_back(tree.path("mnt/" + name).string());
    }
    std::sort(bPaths.begin(), bPaths.end());
    std::vector<Summary> others = {
        {b, false, bPaths, {{5, "z"}, {7, "w"}, {40, "y y"}}, 4},
        {c, false, {}, {{12, "worker"}}, 1},
        {d, false, {tree.path("ns/d").string()}, {}, 0},
    };
    std::sort(others.begin(), others.end(),
              [](const Summary& l, const Summary& r) { return l.inode < r.inode; });
    std::vector<Summary> expected = {{own, true, {}, {{1, "init"}, {2, "kthreadd"}}, 2}};
    expected.insert(expected.end(), others.begin(), others.end());
    EXPECT_EQ(summarise(*discovery), expected);
    EXPECT_EQ(discovery->uninspectedProcesses, 0U);
    EXPECT_TRUE(handlesPinTheirNamespaces(*discovery));
    discovery.reset();
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST(DiscoveryTest, CountsUnreadableEntriesAndSkipsVanishedOnes) {
    FakeProc tree;
    const auto own = tree.addNamespace("own");
    const auto b = tree.addNamespace("b");
    tree.addNamespace("lost");
    tree.addProcess("20", "b", "kept");
    // A link to itself cannot be followed (ELOOP): unreadable, and counted.
    tree.addProcessLinkedTo("30", tree.path("proc/30/ns/net"), "loop");
    tree.addProcessLinkedTo("31", tree.path("proc/31/ns/net"), "loop");
    // Gone between the listing and the reads: the namespace file, or the
    // comm file after the namespace was opened.
    tree.addProcessLinkedTo("40", tree.path("ns/missing"), "gone");
    tree.addProcess("41", "lost", nullptr);
    tree.writeMountinfo("");

    const Discovery discovery = discoverNamespaces(tree.paths("own"));

    // The own namespace comes first even with no process in it, and the
    // namespace whose only process vanished is not reported at all.
    const std::vector<Summary> expected = {{own, true, {}, {}, 0},
                                           {b, false, {}, {{20, "kept"}}, 1}};
    EXPECT_EQ(summarise(discovery), expected);
    EXPECT_EQ(discovery.uninspectedProcesses, 2U);
    EXPECT_EQ(discovery.uninspectedError, ELOOP);
    EXPECT_TRUE(handlesPinTheirNamespaces(discovery));
}

TEST(DiscoveryTest, ProcessesOfOtherUsersAreUninspectedWithEacces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    FakeProc tree;
    tree.addNamespace("own");
    tree.addNamespace("b");
    tree.addNamespace("private");
    fs::permissions(tree.path("ns/private"), fs::perms::none);
    tree.addProcess("1", "own", "init");
    tree.addProcess("2", "b", "open");
    tree.addProcess("3", "private", "closed");
    tree.addProcess("4", "private", "closed");
    tree.writeMountinfo("");
    const ProcPaths paths = tree.paths("own");

    const int code = linkreport::testing::runInChild([&] {
        if (!linkreport::testing::becomeNobody()) {
            return 2;
        }
        const Discovery discovery = discoverNamespaces(paths);
        if (discovery.namespaces.size() != 2 || !discovery.namespaces[0].current) {
            return 3;
        }
        return discovery.uninspectedProcesses == 2 && discovery.uninspectedError == EACCES ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
}

// A thousand namespaces, each with one process, in a child whose limits are
// set as the test needs. Returns the child's verdict.
int discoverThousandUnder(rlim_t soft, rlim_t hard, bool expectAll) {
    FakeProc tree;
    tree.addNamespace("own");
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "n" + std::to_string(i);
        tree.addNamespace(name);
        tree.addProcess(std::to_string(i + 100), name, "sleep");
    }
    tree.writeMountinfo("");
    const ProcPaths paths = tree.paths("own");
    return linkreport::testing::runInChild([&] {
        const rlimit limit{soft, hard};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 2;
        }
        const Discovery discovery = discoverNamespaces(paths);
        std::size_t processes = 0;
        for (const auto& ns : discovery.namespaces) {
            processes += ns.processCount;
        }
        // Every process is either in a namespace or counted as uninspected.
        if (processes + discovery.uninspectedProcesses != 1000 ||
            !handlesPinTheirNamespaces(discovery)) {
            return 3;
        }
        if (expectAll) {
            return discovery.namespaces.size() == 1001 ? 0 : 4;
        }
        return discovery.uninspectedProcesses > 0 && discovery.uninspectedError == EMFILE ? 0 : 5;
    });
}

TEST(DiscoveryTest, ThousandNamespacesFitUnderTheDefaultSoftLimit) {
    EXPECT_EQ(discoverThousandUnder(1024, 4096, true), 0);
    EXPECT_EQ(discoverThousandUnder(1024, 1024, true), 0);
}

TEST(DiscoveryTest, RunningOutOfDescriptorsCountsProcessesAsUninspected) {
    EXPECT_EQ(discoverThousandUnder(200, 200, false), 0);
}

TEST(DiscoveryTest, RaisesTheSoftDescriptorLimitToTheHardOne) {
    const int code = linkreport::testing::runInChild([] {
        const rlimit limit{1024, 4096};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 2;
        }
        rlimit after{};
        return raiseDescriptorLimit() == 4096 && ::getrlimit(RLIMIT_NOFILE, &after) == 0 &&
                       after.rlim_cur == 4096
                   ? 0
                   : 3;
    });
    EXPECT_EQ(code, 0);
}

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

// Whether nobody but root and this user can change `directory` or any
// directory above it.
bool closedToOthers(fs::path directory) {
    for (;; directory = directory.parent_path()) {
        struct stat status {};
        if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            (status.st_uid != 0 && status.st_uid != ::geteuid()) ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return false;
        }
        if (directory == directory.root_path()) return true;
    }
}

// Whatever the mount point became, discovery neither blocks on it nor takes
// it for the namespace; the real ones are found and pinned.
TEST_P(MountPointTest, OnlyTheNamespaceItselfIsTaken) {
    if (GetParam().underRun && ::geteuid() != 0) GTEST_SKIP() << "needs root to write to /run";
    FakeProc tree(GetParam().underRun ? fs::path("/run") : fs::temp_directory_path());
    if (GetParam().groupWritable) fs::permissions(tree.path("mnt"), fs::perms(0775));
    if (GetParam().underRun && !GetParam().groupWritable && !closedToOthers(tree.path("mnt"))) {
        GTEST_SKIP() << "/run is open to others here";
    }
    const auto own = tree.addNamespace("own");
    const auto held = tree.addNamespace("held");
    const auto loose = tree.addNamespace("loose");
    tree.addProcess("1", "own", "init");
    tree.addProcess("2", "held", "sleep");
    ASSERT_EQ(::mkfifo(tree.path("mnt/fifo").c_str(), 0600), 0);
    fs::create_symlink(tree.path("ns/loose"), tree.path("mnt/symlink"));
    fs::create_symlink(tree.path("ns/held"), tree.path("mnt/held-symlink"));
    fs::create_directory(tree.path("mnt/directory"));
    fs::create_hard_link(tree.path("ns/loose"), tree.path("mnt/loose"));
    fs::create_hard_link(tree.path("ns/held"), tree.path("mnt/held"));
    std::string mountinfo;
    int id = 100;
    for (const char* name : {"fifo", "symlink", "directory", "missing", "loose"})
        mountinfo += nsfsLine(id++, netRoot(loose), tree.path(std::string("mnt/") + name));
    for (const char* name : {"held-symlink", "fifo", "held"})
        mountinfo += nsfsLine(id++, netRoot(held), tree.path(std::string("mnt/") + name));
    tree.writeMountinfo(mountinfo);

    const std::size_t descriptorsBefore = openDescriptors();
    {
        const Discovery discovery = discoverNamespaces(tree.paths("own"));
        std::vector<Summary> others = {
            {held, false, {tree.path("mnt/held").string()}, {{2, "sleep"}}, 1},
            {loose, false, {tree.path("mnt/loose").string()}, {}, 0},
        };
        std::sort(others.begin(), others.end(),
                  [](const Summary& l, const Summary& r) { return l.inode < r.inode; });
        std::vector<Summary> expected = {{own, true, {}, {{1, "init"}}, 1}};
        expected.insert(expected.end(), others.begin(), others.end());
        EXPECT_EQ(summarise(discovery), expected);
        EXPECT_TRUE(handlesPinTheirNamespaces(discovery));
        EXPECT_EQ(openDescriptors(), descriptorsBefore + discovery.namespaces.size());
    }
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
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

const std::string ipNetns =
    "1133 29 0:4 net:[4026532290] /run/netns/blue rw shared:596 - nsfs nsfs rw\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMountinfoTest,
    ::testing::Values(
        ParseCase{"empty", "", {}},
        ParseCase{"ip_netns", ipNetns, {{4026532290, "/run/netns/blue"}}},
        ParseCase{"no_final_newline",
                  ipNetns.substr(0, ipNetns.size() - 1),
                  {{4026532290, "/run/netns/blue"}}},
        ParseCase{"no_optional_fields",
                  "40 29 0:4 net:[4026532291] /run/docker/netns/abc rw - nsfs nsfs rw\n",
                  {{4026532291, "/run/docker/netns/abc"}}},
        ParseCase{"several_optional_fields",
                  "40 29 0:4 net:[7] /a rw shared:1 master:2 propagate_from:3 - nsfs nsfs rw\n",
                  {{7, "/a"}}},
        ParseCase{"escapes",
                  "40 29 0:4 net:[8] /a\\040b\\011c\\012d\\134e rw - nsfs nsfs rw\n",
                  {{8, "/a b\tc\nd\\e"}}},
        ParseCase{"order_and_duplicates_kept",
                  "1 2 0:4 net:[9] /x rw - nsfs nsfs rw\n"
                  "3 2 0:4 net:[5] /y rw - nsfs nsfs rw\n"
                  "4 2 0:4 net:[9] /x rw - nsfs nsfs rw\n",
                  {{9, "/x"}, {5, "/y"}, {9, "/x"}}},
        ParseCase{"skips_bad_lines_keeps_good",
                  "garbage\n\n" + ipNetns + "1 2 3\n",
                  {{4026532290, "/run/netns/blue"}}},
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
                  {{18446744073709551615U, "/a"}}},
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
        ParseCase{"double_spaces_shift_fields", "1 2 0:4  net:[3] /a rw - nsfs nsfs rw\n", {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linkreport::netns

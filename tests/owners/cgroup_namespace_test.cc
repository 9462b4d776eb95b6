// SPDX-License-Identifier: MIT
// Cgroup paths read in a cgroup namespace of its own, made absolute: the
// pure functions over texts as the kernel writes them, and the initial
// namespace's reading from a real cgroup namespace.

#include "owners/cgroup_namespace.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace linkreport::owners {
namespace {

TEST(CgroupNamespace, ResolvesKernelPathsAgainstTheNamespaceRoot) {
    struct Case {
        const char* root;
        const char* path;
        std::optional<std::string> resolved;
    };
    const Case cases[] = {
        {"/kubepods/besteffort/podA/c1", "/", "/kubepods/besteffort/podA/c1"},
        {"/kubepods/besteffort/podA/c1", "/sub", "/kubepods/besteffort/podA/c1/sub"},
        {"/kubepods/besteffort/podA/c1", "/../../podB/c2", "/kubepods/besteffort/podB/c2"},
        {"/kubepods/besteffort/podA/c1", "/../../../../system.slice/docker-1.scope",
         "/system.slice/docker-1.scope"},
        {"/kubepods/besteffort/podA/c1", "/../../../..", "/"},
        {"/", "/system.slice", "/system.slice"},
        {"/", "/", "/"},
        // More ".." than the root has components, ".." after a name, and
        // a path that is not absolute: none is the kernel's.
        {"/kubepods/podA", "/../../../x", std::nullopt},
        {"/kubepods/podA", "/../x/../y", std::nullopt},
        {"/", "/..", std::nullopt},
        {"/kubepods/podA", "../x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolvedAgainst(c.root, c.path), c.resolved) << c.root << " " << c.path;
    }
}

TEST(CgroupNamespace, FindsEachHierarchysRootWhereTheTwoReadingsAgree) {
    const NamespaceRoots roots = namespaceRoots(
        "12:cpu,cpuacct:/\n"
        "11:memory:/sub\n"
        "10:pids:/../elsewhere\n"
        "9:devices:/\n"
        "1:name=systemd:/x\n"
        "0::/\n",
        "12:cpu,cpuacct:/kubepods/podA/c1\n"
        "11:memory:/kubepods/podA/c1/sub\n"
        "10:pids:/kubepods/elsewhere\n"
        "1:name=systemd:/kubepods/podA/y\n"
        "0::/kubepods.slice/kubepods-podA.slice/cri-containerd-1.scope\n");
    EXPECT_EQ(roots, (NamespaceRoots{
                         {"cpu,cpuacct", "/kubepods/podA/c1"},
                         {"memory", "/kubepods/podA/c1"},
                         {"", "/kubepods.slice/kubepods-podA.slice/cri-containerd-1.scope"},
                     }));
    // A newline in a cgroup name forges a line out of the kernel's order.
    EXPECT_TRUE(namespaceRoots("0::/\n", "0::/a\n5:cpu:/b\n0::/c\n").empty());
    EXPECT_EQ(namespaceRoots("0::/\n", "0::/\n"), (NamespaceRoots{{"", "/"}}));
}

TEST(CgroupNamespace, MakesOnlyTheLinesWithARootAbsolute) {
    const NamespaceRoots roots{{"", "/kubepods/besteffort/podA/c1"}, {"cpu", "/"}};
    EXPECT_EQ(absoluteCgroup("7:net_cls:/../x\n"
                             "4:cpu:/docker/1\n"
                             "0::/../../podB/c2 (deleted)\n",
                             roots),
              "7:net_cls:/../x\n"
              "4:cpu:/docker/1\n"
              "0::/kubepods/besteffort/podB/c2 (deleted)\n");
    EXPECT_EQ(absoluteCgroup("0::/../../../../../x", roots), "0::/../../../../../x");
    EXPECT_EQ(absoluteCgroup("not a line\n0::/..", roots),
              "not a line\n0::/kubepods/besteffort/podA");
}

// The mount point of the cgroup2 hierarchy from its root, or "".
std::string unifiedMountPoint() {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) {
            parts.push_back(part);
        }
        for (std::size_t i = 6; i + 1 < parts.size(); ++i) {
            if (parts[i] == "-" && parts[i + 1] == "cgroup2" && parts[3] == "/") {
                return parts[4];
            }
        }
    }
    return "";
}

// A child moved into a cgroup of the test's, in a cgroup namespace rooted
// there, reads from the initial namespace where its root is.
TEST(CgroupNamespace, ReadsWhereItsRootIsFromTheInitialNamespace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making cgroups and entering the initial cgroup namespace need root";
    }
    const std::string mountPoint = unifiedMountPoint();
    if (mountPoint.empty()) {
        GTEST_SKIP() << "no cgroup2 hierarchy is mounted from its root here";
    }
    std::string own;
    {
        std::ifstream file("/proc/self/cgroup");
        std::ostringstream text;
        text << file.rdbuf();
        own = text.str();
    }
    const std::string name = "linkreport-cgroupns-" + std::to_string(::getpid());
    // Below this process's own v2 cgroup, which the test may already be
    // confined to.
    std::string base;
    if (const std::size_t v2 = own.rfind("0::/"); v2 != std::string::npos) {
        base = own.substr(v2 + 3, own.find('\n', v2) - v2 - 3);
    }
    if (base == "/") {
        base.clear();
    }
    const std::string directory = mountPoint + base + "/" + name;
    if (::mkdir(directory.c_str(), 0755) != 0) {
        GTEST_SKIP() << "cannot make a cgroup at " << directory << ": " << std::strerror(errno);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        std::ofstream(directory + "/cgroup.procs") << ::getpid() << "\n";
        if (::unshare(CLONE_NEWCGROUP) != 0) {
            ::_exit(77);
        }
        std::string initial;
        std::string mine;
        std::ifstream file("/proc/self/cgroup");
        std::getline(file, mine, '\0');
        if (readInitialView("/proc/", initial) != 0) {
            ::_exit(2);
        }
        const NamespaceRoots roots = namespaceRoots(mine, initial);
        const auto root = roots.find("");
        ::_exit(mine.ends_with("0::/\n") && root != roots.end() && root->second == base + "/" + name
                    ? 0
                    : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::rmdir(directory.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no cgroup namespaces here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the initial namespace could not be read; 3: "
                                         "the root found is not the cgroup made";
}

}  // namespace
}  // namespace linkreport::owners

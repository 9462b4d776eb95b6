// SPDX-License-Identifier: MIT
// Cgroup paths read in a cgroup namespace of its own, made absolute: the
// pure functions over texts as the kernel writes them.

#include "owners/cgroup_namespace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
    // The initial reading never holds a "..": one that matches the own
    // reading's proves nothing of where the root is.
    EXPECT_TRUE(namespaceRoots("0::/../x\n", "0::/a/../x\n").empty());
    EXPECT_TRUE(namespaceRoots("0::/..\n", "0::/a/..\n").empty());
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
    EXPECT_EQ(absoluteCgroup("0::/..", roots), "0::/kubepods/besteffort/podA");
    EXPECT_EQ(absoluteCgroup("", roots), "");
    // A text a newline in a cgroup name forged stays as it is: it names no
    // owner.
    EXPECT_EQ(absoluteCgroup("0::/a\n0::/..\n", roots), "0::/a\n0::/..\n");
    EXPECT_EQ(absoluteCgroup("not a line\n0::/..", roots), "not a line\n0::/..");
}

}  // namespace
}  // namespace linkreport::owners

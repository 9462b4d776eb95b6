// SPDX-License-Identifier: MIT
// The initial cgroup namespace's reading of where a real cgroup namespace
// is rooted, as root.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netns/cgroup_view.h"
#include "owners/cgroup_namespace.h"
#include "owners/kernel_cgroups.h"

namespace linkreport::owners {
namespace {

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
    const std::string name = "linkreport-cgroupns-" + std::to_string(::getpid());
    const std::string base = ownUnifiedCgroup();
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
        if (netns::readInitialCgroupView("/proc/", initial) != 0) {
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

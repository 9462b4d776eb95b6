// SPDX-License-Identifier: MIT
// The CNI plugins' leases and results over a made-up root, hostile ones
// among them, and the runtimes' records of live sandboxes.

#include "owners/cni_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "owners/temp_tree.h"

namespace linkreport::owners {
namespace {

namespace fs = std::filesystem;

using FakeRoot = TempTree;

TEST(CniFiles, LeaseNamesTheContainerOnItsFirstLine) {
    EXPECT_EQ(leaseContainerId(hexId('a') + "\r\neth0"), hexId('a'));
    EXPECT_EQ(leaseContainerId(hexId('a') + "\n"), hexId('a'));
    EXPECT_EQ(leaseContainerId(hexId('a')), hexId('a'));
    EXPECT_EQ(leaseContainerId(""), "");
}

TEST(CniFiles, ResultNamesItsContainerBetweenTheNetworkAndTheInterface) {
    const std::string a = hexId('a');
    const std::string b = hexId('b');
    struct Case {
        std::string name;
        std::string id;
    };
    const Case cases[] = {
        {"cbr0-" + a + "-eth0", a},
        {"my-net-" + a + "-net-1", a},
        {"cbr0-" + a, ""},
        {a + "-eth0", ""},
        {"cbr0-" + a + "0-eth0", ""},
        {"cbr0-" + a.substr(1) + "-eth0", ""},
        {"n-" + a + "-" + b + "-eth0", ""},
        {"n-" + a + "-" + a + "-eth0", a},
        {"cbr0-" + std::string(64, 'A') + "-eth0", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resultContainerId(c.name), c.id) << c.name;
}

TEST(CniFiles, ReadsLeasesAndResultsAsTheRuntimesFilesAreRead) {
    const FakeRoot root;
    const std::string a = hexId('a');
    const std::string b = hexId('b');
    root.write("var/lib/cni/networks/cbr0/10.88.0.7", a + "\r\neth0");
    root.write("var/lib/cni/networks/cbr0/fd00::7", b + "\r\neth0");
    root.write("var/lib/cni/networks/cbr0/last_reserved_ip.0", "10.88.0.7");
    root.write("var/lib/cni/networks/cbr0/lock", "");
    root.write("var/lib/cni/networks/cbr0/10.88.0.8", "not an id\r\neth0");
    root.write("var/lib/cni/networks/cbr0/10.88.0.9", a + std::string(2000, ' '));
    fs::create_directories(root.path("var/lib/cni/networks/cbr0/10.88.0.10"));
    fs::create_symlink(root.path("var/lib/cni/networks/cbr0/10.88.0.7"),
                       root.path("var/lib/cni/networks/cbr0/10.88.0.11"));
    ASSERT_EQ(::mkfifo(root.path("var/lib/cni/networks/cbr0/10.88.0.12").c_str(), 0600), 0);
    fs::create_symlink(root.path("var/lib/cni/networks/cbr0"),
                       root.path("var/lib/cni/networks/linked"));
    fs::create_symlink("cbr0", root.path("var/lib/cni/networks/relinked"));
    root.write("var/lib/cni/results/cbr0-" + a + "-eth0", "{}");
    root.write("var/lib/cni/results/cbr0-nothex-eth0", "{}");
    fs::create_directories(root.path("var/lib/cni/results/cbr0-" + b + "-eth1"));
    fs::create_symlink("/dev/zero", root.path("var/lib/cni/results/cbr0-" + b + "-eth0"));

    const CniFiles files = readCniFiles(root.paths(), {a, b});
    EXPECT_EQ(files.leases, (std::vector<CniFile>{
                                {root.path("var/lib/cni/networks/cbr0/10.88.0.7"), a},
                                {root.path("var/lib/cni/networks/cbr0/fd00::7"), b},
                            }));
    EXPECT_EQ(files.results, (std::vector<CniFile>{
                                 {root.path("var/lib/cni/results/cbr0-" + a + "-eth0"), a},
                             }));
    EXPECT_TRUE(files.recordedSandboxes.empty());
}

// /var/lib/cni moved to another disk and linked, and files a user could
// have written: a lease or result counts only where root alone made its way.
TEST(CniFiles, ReadsThroughRootsLinksAndNothingAUserCouldHaveWritten) {
    const std::string a = hexId('a');
    const std::string lease = "disk/cni/networks/cbr0/10.88.0.7";
    const std::string result = "disk/cni/results/cbr0-" + a + "-eth0";
    struct Case {
        const char* what;
        std::vector<std::string> usersOwn;
        uid_t linkOwner;
        bool leases;
        bool results;
    };
    const Case cases[] = {
        {"a root's link", {}, 0, true, true},
        {"a user's link", {}, 4242, false, false},
        {"a user's networks directory", {"disk/cni/networks"}, 0, false, true},
        {"a user's lease and result", {lease, result}, 0, false, false},
    };
    for (const Case& c : cases) {
        const FakeRoot root;
        root.write(lease, a + "\r\neth0");
        root.write(result, "{}");
        fs::create_directories(root.path("var/lib"));
        fs::create_symlink("../../disk/cni", root.path("var/lib/cni"));
        ASSERT_EQ(::lchown(root.path("var/lib/cni").c_str(), c.linkOwner, c.linkOwner), 0);
        for (const std::string& owned : c.usersOwn)
            ASSERT_EQ(::chown(root.path(owned).c_str(), 4242, 4242), 0) << owned;
        const CniFiles files = readCniFiles(root.paths(), {});
        EXPECT_EQ(files.leases.size(), c.leases ? 1U : 0U) << c.what;
        EXPECT_EQ(files.results.size(), c.results ? 1U : 0U) << c.what;
        if (c.leases && !files.leases.empty()) {
            EXPECT_EQ(files.leases[0].path, root.path("var/lib/cni/networks/cbr0/10.88.0.7"))
                << c.what;
        }
        if (c.results && !files.results.empty()) {
            EXPECT_EQ(files.results[0].path, root.path("var/lib/cni/results/cbr0-" + a + "-eth0"))
                << c.what;
        }
    }
}

TEST(CniFiles, LeasesPastTheBudgetAreCountedAndNotRead) {
    const FakeRoot root;
    const std::string lease = hexId('a') + "\r\neth0";
    for (const char* address : {"10.88.0.7", "10.88.0.8", "10.88.0.9"})
        root.write(std::string("var/lib/cni/networks/cbr0/") + address, lease);
    const CniFiles files = readCniFiles(root.paths(), {}, 2 * lease.size());
    EXPECT_EQ(files.leases.size(), 2U);
    EXPECT_EQ(files.pastBudget, 1U);
}

TEST(CniFiles, AsksTheRuntimesRecordsOnlyOfSandboxesNoProcessShowed) {
    const FakeRoot root;
    const std::string containerd = hexId('1');
    const std::string podman = hexId('2');
    const std::string gone = hexId('3');
    const std::string running = hexId('4');
    for (const std::string& id : {containerd, podman, gone, running})
        root.write("var/lib/cni/results/net-" + id + "-eth0", "{}");
    fs::create_directories(
        root.path("run/containerd/io.containerd.runtime.v2.task/k8s.io/" + containerd));
    // A link where the task directory would be is no record.
    fs::create_symlink(
        root.path("run/containerd/io.containerd.runtime.v2.task/k8s.io/" + containerd),
        root.path("run/containerd/io.containerd.runtime.v2.task/k8s.io/" + gone));
    const std::string linked = hexId('5');
    root.write("var/lib/cni/results/net-" + linked + "-eth0", "{}");
    fs::create_symlink(containerd,
                       root.path("run/containerd/io.containerd.runtime.v2.task/k8s.io/" + linked));
    root.write("var/lib/containers/storage/overlay-containers/containers.json",
               R"([{"id":")" + podman + R"(","names":["db"]}])");
    const CniFiles files = readCniFiles(root.paths(), {running});
    EXPECT_EQ(files.recordedSandboxes, (std::set<std::string>{containerd, podman}));
}

}  // namespace
}  // namespace linkreport::owners

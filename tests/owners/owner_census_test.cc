// SPDX-License-Identifier: MIT
// The census over a made-up root: /proc/PID directories with cgroup, stat
// and cmdline files, and the runtimes' files where they keep them, some of
// them hostile (oversized, truncated, not JSON, a FIFO, a link to
// /dev/zero). Nothing may hang, and each owner gets its name or none.

#include "owners/owners.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "owners/files.h"
#include "owners/temp_tree.h"

namespace linkreport::owners {
namespace {

namespace fs = std::filesystem;

}  // namespace

void PrintTo(const UnnamedOwners& unnamed, std::ostream* out) {
    *out << "{unverified";
    for (const auto& [error, count] : unnamed.unverified)
        *out << " " << error << ":" << count;
    *out << ", unreadable";
    for (const auto& [error, count] : unnamed.unreadable)
        *out << " " << error << ":" << count;
    *out << ", past the budget " << unnamed.pastBudget << "}";
}

void PrintTo(const Owner& owner, std::ostream* out) {
    *out << "{kind " << static_cast<int>(owner.kind) << ", id " << owner.id << ", name "
         << ::testing::PrintToString(owner.name) << ", uid " << owner.uid << ", namespace "
         << owner.podNamespace << ", user "
         << (owner.user ? std::to_string(*owner.user) : std::string("none"))
         << (owner.confirmed ? "" : ", unconfirmed") << "}";
}

namespace {

using namespace std::string_literals;
using Kind = Owner::Kind;

// The tree with the unified hierarchy and one v1 hierarchy, mounted from
// their roots, with root's directories as mkdir makes them here.
class FakeRoot : public TempTree {
public:
    FakeRoot() {
        write("proc/self/mountinfo",
              "30 1 DEV / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
              "31 1 DEV / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n");
        write("proc/self/ns/mnt", "");
        write("proc/self/ns/user", "");
        fs::create_symlink(root_, root_ / "proc/self/root");
    }

    // A process with a cgroup file and a stat file naming its parent, and
    // its cgroups' directories.
    void process(pid_t pid, const std::string& cgroup, pid_t parent = 1) const {
        for (std::size_t start = 0; start < cgroup.size();) {
            const std::size_t end = cgroup.find('\n', start);
            const std::string line = cgroup.substr(start, end - start);
            start = end == std::string::npos ? cgroup.size() : end + 1;
            // A path read in a cgroup namespace of the test's names
            // directories the test makes itself.
            if (line.find("/..") != std::string::npos) {
                continue;
            }
            if (line.starts_with("0::/")) {
                fs::create_directories(root_ / "sys/fs/cgroup" / line.substr(4));
            } else if (line.find(":cpu,cpuacct:/") != std::string::npos) {
                fs::create_directories(root_ / "sys/fs/cgroup/cpu" /
                                       line.substr(line.find(":/") + 2));
            }
        }
        const std::string directory = "proc/" + std::to_string(pid) + "/";
        write(directory + "cgroup", cgroup);
        // Started 100 ticks after the boot of proc/stat.
        write(directory + "stat", std::to_string(pid) + " (sl) (eep) S " + std::to_string(parent) +
                                      " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
        write("proc/stat", "cpu  1 2 3\nbtime 1798850000\n");
    }

    void conmon(pid_t pid, const std::string& id, const std::string& name) const {
        process(pid, "0::/libpod_parent/conmon\n");
        write("proc/" + std::to_string(pid) + "/cmdline",
              "/usr/bin/conmon\0--api-version\0001\0-c\0"s + id + "\0-n\0"s + name + "\0"s);
        write("proc/" + std::to_string(pid) + "/status", "Name:\tconmon\nUid:\t0\t0\t0\t0\n");
    }

    // A config whose State.Pid is `pid`.
    void dockerConfig(const std::string& id, const std::string& name, pid_t pid) const {
        write("var/lib/docker/containers/" + id + "/config.v2.json",
              R"({"ID":")" + id + R"(","Name":"/)" + name + R"(","State":{"Pid":)" +
                  std::to_string(pid) + "}}");
    }

    void podmanPidfile(const std::string& id, pid_t pid) const {
        write("run/containers/storage/overlay-containers/" + id + "/userdata/pidfile",
              std::to_string(pid));
    }

    // Process `pid` of a mount namespace of its own whose root is `tree`,
    // in this process's user namespace or in one of its own.
    void mountNamespace(pid_t pid, const std::string& tree, const std::string& mountinfo,
                        bool ownUserNamespace = false) const {
        const std::string directory = "proc/" + std::to_string(pid) + "/";
        write(directory + "mountinfo", mountinfo);
        write(directory + "ns/mnt", "");
        if (ownUserNamespace) {
            write(directory + "ns/user", "");
        } else {
            fs::create_symlink(root_ / "proc/self/ns/user", root_ / directory / "ns/user");
        }
        fs::create_directories(root_ / tree);
        fs::create_symlink(root_ / tree, root_ / directory / "root");
    }
};

// Adds the fake processes to `census` as the caller does, through an open
// /proc/PID directory.
void add(OwnerCensus& census, const FakeRoot& root, pid_t pid, std::uint64_t key) {
    const int fd =
        ::open(root.path("proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    census.addProcess(fd, pid, key);
    if (fd >= 0) {
        ::close(fd);
    }
}

Owner container(Kind kind, const std::string& id, const std::string& name = "") {
    return Owner{kind, id, name, "", "", std::nullopt, true};
}

TEST(OwnerCensus, NamesDockerContainersFromTheirConfigAndSurvivesHostileFiles) {
    const FakeRoot root;
    const std::string hostile = "a\x1b[2J\u202e(x),y\nz";
    struct Case {
        const char* what;
        char digit;
        std::string name;
    };
    const Case cases[] = {
        {"a plain config", '1', "web"},
        {"a name with ESC, U+202E, parentheses, a comma and a newline", '2', hostile},
        {"no config", '3', ""},
        {"a config of 100 MB", '4', ""},
        {"a truncated config", '5', ""},
        {"a config that is not JSON", '6', ""},
        {"a FIFO", '7', ""},
        {"a symbolic link to /dev/zero", '8', ""},
        {"a directory", '9', ""},
    };
    root.dockerConfig(hexId('1'), "web", 100);
    root.write(
        "var/lib/docker/containers/" + hexId('2') + "/config.v2.json",
        R"({"ID":")" + hexId('2') + R"(","Name":"/a\u001b[2J\u202e(x),y\nz","State":{"Pid":101}})");
    const fs::path big = root.path("var/lib/docker/containers/" + hexId('4') + "/config.v2.json");
    root.write("var/lib/docker/containers/" + hexId('4') + "/config.v2.json", "");
    fs::resize_file(big, std::uintmax_t{100} * 1000 * 1000);
    root.write("var/lib/docker/containers/" + hexId('5') + "/config.v2.json",
               R"({"ID":")" + hexId('5') + R"(","Name":"/we)");
    root.write("var/lib/docker/containers/" + hexId('6') + "/config.v2.json", "Name=/web\n");
    const fs::path fifo = root.path("var/lib/docker/containers/" + hexId('7') + "/config.v2.json");
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = root.path("var/lib/docker/containers/" + hexId('8') + "/config.v2.json");
    fs::create_directories(zero.parent_path());
    fs::create_symlink("/dev/zero", zero);
    fs::create_directories(
        root.path("var/lib/docker/containers/" + hexId('9') + "/config.v2.json"));

    OwnerCensus census(root.paths());
    pid_t pid = 100;
    for (const auto& [what, digit, name] : cases) {
        root.process(pid, "0::/docker/" + hexId(digit) + "\n");
        add(census, root, pid, static_cast<std::uint64_t>(digit));
        ++pid;
    }
    for (const auto& [what, digit, name] : cases) {
        EXPECT_EQ(census.ownersOf(static_cast<std::uint64_t>(digit)),
                  std::vector<Owner>{container(Kind::docker, hexId(digit), name)})
            << what;
    }
    // What is not there, or not JSON, names nothing; what could not be read
    // is counted.
    EXPECT_EQ(census.unnamed(), (UnnamedOwners{{}, {{EFBIG, 1}, {EINVAL, 2}, {ELOOP, 1}}, 0}));
}

TEST(OwnerCensus, ListsPodsFirstThenContainersInNameOrder) {
    const FakeRoot root;
    const std::string uid = "1c2d3e4f-0a1b-4c5d-8e9f-0123456789ab";
    root.process(10, "0::/kubepods/besteffort/pod" + uid + "/" + hexId('c') + "\n");
    root.process(11, "0::/kubepods/besteffort/pod" + uid + "/" + hexId('a') + "\n");
    root.process(12, "0::/system.slice/docker-" + hexId('d') + ".scope\n");
    root.process(13, "0::/system.slice/docker-" + hexId('e') + ".scope\n");
    root.process(14, "0::/lxc.payload.zed/init.scope\n");
    root.process(15, "0::/machine.slice/machine-alpha\\x2d1.scope\n");
    root.process(16, "0::/system.slice/docker-" + hexId('d') + ".scope\n");
    root.dockerConfig(hexId('e'), "backend", 13);
    root.write("var/log/pods/default_nginx-7f9c_" + uid + "/nginx/0.log", "");

    OwnerCensus census(root.paths());
    for (pid_t pid = 10; pid <= 16; ++pid) {
        add(census, root, pid, 1);
    }
    add(census, root, 99, 1);  // gone
    EXPECT_EQ(census.ownersOf(1), (std::vector<Owner>{
                                      {Kind::kubernetesPod, "", "nginx-7f9c", uid, "default"},
                                      container(Kind::containerd, hexId('a')),
                                      container(Kind::machine, "", "alpha-1"),
                                      container(Kind::docker, hexId('e'), "backend"),
                                      container(Kind::containerd, hexId('c')),
                                      container(Kind::docker, hexId('d')),
                                      container(Kind::lxc, "", "zed"),
                                  }));
    EXPECT_TRUE(census.ownersOf(2).empty());
}

TEST(OwnerCensus, NamesPodmanContainersFromTheStoreElseFromConmon) {
    const FakeRoot root;
    const std::string pod = hexId('f');
    // Renamed with podman rename: the store has the new name, conmon the old.
    root.process(20, "0::/libpod_parent/libpod-" + hexId('1') + "\n", 30);
    root.conmon(30, hexId('1'), "before-rename");
    // Not in the store: rootless, say.
    root.process(21, "0::/libpod_parent/" + pod + "/libpod-" + hexId('2') + "\n", 31);
    root.process(22, "0::/libpod_parent/" + pod + "/libpod-" + hexId('2') + "\n", 21);
    root.conmon(31, hexId('2'), "in-pod");
    // A parent that is the conmon of another container.
    root.process(23, "0::/libpod_parent/libpod-" + hexId('3') + "\n", 31);
    root.write("var/lib/containers/storage/overlay-containers/containers.json",
               R"([{"id":")" + hexId('1') + R"(","names":["after-rename"]}])");
    root.podmanPidfile(hexId('1'), 20);
    root.podmanPidfile(hexId('2'), 21);

    OwnerCensus census(root.paths());
    for (pid_t pid : {22, 21, 20, 23, 30, 31}) {
        add(census, root, pid, 1);
    }
    EXPECT_EQ(census.ownersOf(1), (std::vector<Owner>{
                                      container(Kind::podmanPod, pod),
                                      container(Kind::podman, hexId('3')),
                                      container(Kind::podman, hexId('1'), "after-rename"),
                                      container(Kind::podman, hexId('2'), "in-pod"),
                                  }));
}

TEST(OwnerCensus, NamesCrioContainersFromConmon) {
    const FakeRoot root;
    root.process(40, "0::/kubepods/pod0a1b/crio-" + hexId('4') + "\n", 41);
    root.conmon(41, hexId('4'), "k8s_nginx_web_shop_0a1b_0");
    OwnerCensus census(root.paths());
    add(census, root, 40, 1);
    EXPECT_EQ(census.ownersOf(1),
              (std::vector<Owner>{
                  {Kind::kubernetesPod, "", "", "0a1b", ""},
                  container(Kind::crio, hexId('4'), "k8s_nginx_web_shop_0a1b_0"),
              }));
}

// A process in the container can name itself conmon and, once PIDs wrap,
// have a child with a lower PID than the container's init: only a conmon
// of root's, outside the container's cgroup, names the container.
TEST(OwnerCensus, NamesCrioContainersOnlyFromTheRuntimesConmon) {
    const FakeRoot root;
    const std::string inside = "0::/kubepods/pod0a1b/crio-" + hexId('5') + "\n";
    root.process(50, inside, 51);
    root.conmon(51, hexId('5'), "kube-system/etcd-forged");
    root.write("proc/51/cgroup", inside);
    root.process(52, inside, 53);
    root.conmon(53, hexId('5'), "legit-db");
    // A conmon whose UIDs are a user's, though its /proc directory is root's.
    root.process(60, "0::/kubepods/pod0a1b/crio-" + hexId('6') + "\n", 61);
    root.conmon(61, hexId('6'), "users-db");
    root.write("proc/61/status", "Name:\tconmon\nUid:\t1000\t0\t0\t0\n");
    OwnerCensus census(root.paths());
    for (const pid_t pid : {50, 51, 52, 60}) {
        add(census, root, pid, 1);
    }
    EXPECT_EQ(census.ownersOf(1), (std::vector<Owner>{
                                      {Kind::kubernetesPod, "", "", "0a1b", ""},
                                      container(Kind::crio, hexId('6')),
                                      container(Kind::crio, hexId('5'), "legit-db"),
                                  }));
}

// The runtimes' files count only where root alone could have written them
// and every directory on their way under the root: else the owner is the
// user's, and no link on the way is followed.
// What `run` says, run in a child in a mount namespace of its own, where it
// may mount; the child's own network namespace is `key`.
std::string inMountNamespaceOfItsOwn(const std::function<std::string(std::uint64_t key)>& run) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        struct stat own {};
        std::string said = "no mount namespace";
        if (::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::stat("/proc/self/ns/net", &own) == 0) {
            said = run(own.st_ino);
        }
        const bool written =
            ::write(pipe[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string said;
    std::array<char, 4096> buffer{};
    for (ssize_t size = 0; (size = ::read(pipe[0], buffer.data(), buffer.size())) > 0;)
        said.append(buffer.data(), static_cast<std::size_t>(size));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return said;
}

// Docker's SandboxKey is /var/run/docker/netns/KEY, and /var/run is a link
// to /run on Debian: the key's way is walked as the runtime files' is.
TEST(OwnerCensus, ConfirmsADockerContainerByItsSandboxKeyThroughRootsLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "the namespace is bind-mounted at the key";
    struct Case {
        const char* what;
        bool linked;
        uid_t linkOwner;
        Owner shown;
    };
    Owner users = container(Kind::docker, hexId('1'));
    users.user = 4242;
    const Case cases[] = {
        {"no link", false, 0, container(Kind::docker, hexId('1'), "web")},
        {"/var/run a root's link to /run", true, 0, container(Kind::docker, hexId('1'), "web")},
        {"/var/run a user's link", true, 4242, users},
    };
    for (const Case& c : cases) {
        const FakeRoot root;
        const std::string run = c.linked ? "run" : "var/run";
        root.write(run + "/docker/netns/k", "");
        if (c.linked) {
            fs::create_directories(root.path("var"));
            fs::create_symlink("/run", root.path("var/run"));
            ASSERT_EQ(::lchown(root.path("var/run").c_str(), c.linkOwner, c.linkOwner), 0);
        }
        root.write(
            "var/lib/docker/containers/" + hexId('1') + "/config.v2.json",
            R"({"ID":")" + hexId('1') +
                R"(","Name":"/web","NetworkSettings":{"SandboxKey":"/var/run/docker/netns/k"}})");
        root.process(200, "0::/system.slice/docker-" + hexId('1') + ".scope\n");
        const std::string said = inMountNamespaceOfItsOwn([&](std::uint64_t key) {
            const std::string mountPoint = root.path(run + "/docker/netns/k");
            if (::mount("/proc/self/ns/net", mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return std::string("no bind mount");
            OwnerCensus census(root.paths());
            add(census, root, 200, key);
            return ::testing::PrintToString(census.ownersOf(key));
        });
        EXPECT_EQ(said, ::testing::PrintToString(std::vector<Owner>{c.shown})) << c.what;
    }
}

TEST(OwnerCensus, TakesNoNameFromRuntimeFilesAUserCouldHaveWritten) {
    const std::string config = "var/lib/docker/containers/" + hexId('1') + "/config.v2.json";
    struct Case {
        const char* what;
        std::string path;
        uid_t user;
        gid_t group;
        mode_t mode;
        std::optional<uid_t> shown;
    };
    const Case cases[] = {
        {"root's", config, 0, 0, 0644, std::nullopt},
        {"the config a user's", config, 1000, 1000, 0644, 1000},
        {"the config writable by a group", config, 0, 1234, 0664, anyUser},
        {"the containers directory a user's", "var/lib/docker/containers", 1000, 0, 0755, 1000},
        {"var writable by everyone", "var", 0, 0, 0777, anyUser},
        {"the root itself a user's", "", 1000, 1000, 0755, 1000},
    };
    for (const Case& c : cases) {
        const FakeRoot root;
        root.dockerConfig(hexId('1'), "web", 200);
        root.process(200, "0::/system.slice/docker-" + hexId('1') + ".scope\n");
        ASSERT_EQ(::chown(root.path(c.path).c_str(), c.user, c.group), 0) << c.what;
        ASSERT_EQ(::chmod(root.path(c.path).c_str(), c.mode), 0) << c.what;
        OwnerCensus census(root.paths());
        add(census, root, 200, 1);
        Owner expected = container(Kind::docker, hexId('1'), c.shown ? "" : "web");
        expected.user = c.shown;
        EXPECT_EQ(census.ownersOf(1), std::vector<Owner>{expected}) << c.what;
        EXPECT_TRUE(census.unnamed().empty()) << c.what;
    }
    // The runtime's directory moved to another disk and linked: followed
    // only where root made the link, and never out of the root.
    struct Linked {
        const char* what;
        std::string target;
        uid_t linkOwner;
        std::optional<uid_t> shown;
        int unreadable;
    };
    const Linked linked[] = {
        {"a root's relative link", "../../disk/docker", 0, std::nullopt, 0},
        {"a root's absolute link, from the root", "/disk/docker", 0, std::nullopt, 0},
        {"a user's link", "../../disk/docker", 4242, 4242, 0},
        {"a link out of the root", "../../../disk/docker", 0, std::nullopt, EXDEV},
    };
    for (const Linked& c : linked) {
        const FakeRoot root;
        root.dockerConfig(hexId('1'), "web", 200);
        root.process(200, "0::/system.slice/docker-" + hexId('1') + ".scope\n");
        fs::create_directories(root.path("disk"));
        fs::rename(root.path("var/lib/docker"), root.path("disk/docker"));
        fs::create_symlink(c.target, root.path("var/lib/docker"));
        ASSERT_EQ(::lchown(root.path("var/lib/docker").c_str(), c.linkOwner, c.linkOwner), 0);
        OwnerCensus census(root.paths());
        add(census, root, 200, 1);
        Owner expected =
            container(Kind::docker, hexId('1'), c.shown || c.unreadable != 0 ? "" : "web");
        expected.user = c.shown;
        EXPECT_EQ(census.ownersOf(1), std::vector<Owner>{expected}) << c.what;
        const UnnamedOwners unnamed =
            c.unreadable != 0 ? UnnamedOwners{{}, {{c.unreadable, 1}}, 0} : UnnamedOwners{};
        EXPECT_EQ(census.unnamed(), unnamed) << c.what;
    }
    {
        // The kubelet's log directories, and a pod's bundle, the same.
        const FakeRoot root;
        root.write("var/log/pods/default_web_aaaa/c/0.log", "");
        root.write("var/log/pods/default_db_bbbb/c/0.log", "");
        root.process(300, "0::/kubepods/podaaaa\n");
        root.process(301, "0::/kubepods/podbbbb\n");
        ASSERT_EQ(::chown(root.path("var/log/pods/default_db_bbbb").c_str(), 0, 1234), 0);
        ASSERT_EQ(::chmod(root.path("var/log/pods/default_db_bbbb").c_str(), 0775), 0);
        ASSERT_EQ(::chown(root.path("var/log").c_str(), 1000, 1000), 0);
        OwnerCensus census(root.paths());
        add(census, root, 300, 1);
        add(census, root, 301, 2);
        Owner web{Kind::kubernetesPod, "", "", "aaaa", ""};
        web.user = 1000;
        EXPECT_EQ(census.ownersOf(1), std::vector<Owner>{web});
        ASSERT_EQ(::chown(root.path("var/log").c_str(), 0, 0), 0);
        OwnerCensus again(root.paths());
        add(again, root, 300, 1);
        add(again, root, 301, 2);
        const Owner named{Kind::kubernetesPod, "", "web", "aaaa", "default"};
        const Owner unnamed{Kind::kubernetesPod, "", "", "bbbb", ""};
        EXPECT_EQ(again.ownersOf(1), std::vector<Owner>{named});
        EXPECT_EQ(again.ownersOf(2), std::vector<Owner>{unnamed});
    }
}

TEST(OwnerCensus, NamesKubernetesPodsFromTheFirstSourceThatKnowsThem) {
    const FakeRoot root;
    const std::string bundles = "run/containerd/io.containerd.runtime.v2.task/k8s.io/";
    auto bundle = [&](char digit, const std::string& name, const std::string& uid) {
        root.write(
            bundles + hexId(digit) + "/config.json",
            R"({"annotations":{"io.kubernetes.cri.sandbox-name":")" + name +
                R"(","io.kubernetes.cri.sandbox-namespace":"ns","io.kubernetes.cri.sandbox-uid":")" +
                uid + R"("}})");
    };
    auto cni = [&](const std::string& file, char digit, const std::string& name,
                   const std::string& uid) {
        root.write(
            "var/lib/cni/results/" + file,
            R"({"containerId":")" + hexId(digit) +
                R"(","ifName":"eth0","cniArgs":[["K8S_POD_NAMESPACE","ns"],["K8S_POD_NAME",")" +
                name + R"("])" + (uid.empty() ? "" : R"(,["K8S_POD_UID",")" + uid + R"("])") +
                "]}");
    };
    struct Case {
        const char* what;
        std::string uid;
        char digit;
        std::string name;
    };
    const Case cases[] = {
        {"a log directory, over the bundle", "aaaa", '1', "logged"},
        {"containerd's bundle", "bbbb", '2', "bundled"},
        {"CRI-O's config", "cccc", '3', "crio"},
        {"a bundle of another pod, then the CNI cache of its sandbox", "dddd", '4', "cached"},
        {"the CNI cache by sandbox", "eeee", '5', "sandbox"},
        {"no source", "ffff", '6', ""},
    };
    root.write("var/log/pods/ns_logged_aaaa/c/0.log", "");
    root.write("var/log/pods/not-a-pod/c/0.log", "");
    bundle('1', "bundled-too", "aaaa");
    bundle('2', "bundled", "bbbb");
    root.write(
        "run/containers/storage/overlay-containers/" + hexId('3') + "/userdata/config.json",
        R"({"annotations":{"io.kubernetes.pod.name":"crio","io.kubernetes.pod.namespace":"ns"}})");
    bundle('4', "stale", "0000");
    cni("cbr0-" + hexId('4') + "-eth0", '4', "cached", "dddd");
    cni("cbr0-" + hexId('5') + "-eth0", '5', "sandbox", "");
    cni("broken", '5', "x", "");
    root.write("var/lib/cni/results/broken", "{");

    OwnerCensus census(root.paths());
    pid_t pid = 50;
    for (const auto& [what, uid, digit, name] : cases) {
        std::string cgroup = "0::/kubepods/pod" + uid;
        cgroup += digit == '3' ? "/crio-" : "/";
        cgroup += hexId(digit);
        cgroup += '\n';
        root.process(pid, cgroup);
        add(census, root, pid, static_cast<std::uint64_t>(digit));
        ++pid;
    }
    for (const auto& [what, uid, digit, name] : cases) {
        const auto owners = census.ownersOf(static_cast<std::uint64_t>(digit));
        ASSERT_EQ(owners.size(), 2U) << what;
        EXPECT_EQ(owners[0], (Owner{Kind::kubernetesPod, "", name, uid, name.empty() ? "" : "ns"}))
            << what;
    }
}

TEST(OwnerCensus, ReadsEachOwnersFileOnce) {
    const FakeRoot root;
    root.dockerConfig(hexId('1'), "first", 60);
    root.process(60, "0::/docker/" + hexId('1') + "\n");
    root.process(61, "0::/docker/" + hexId('1') + "\n");
    OwnerCensus census(root.paths());
    add(census, root, 60, 1);
    EXPECT_EQ(census.ownersOf(1), std::vector<Owner>{container(Kind::docker, hexId('1'), "first")});
    root.dockerConfig(hexId('1'), "second", 60);
    add(census, root, 61, 1);
    EXPECT_EQ(census.ownersOf(1), std::vector<Owner>{container(Kind::docker, hexId('1'), "first")});
}

// Each runtime's IDs are its own: a Podman container with a Docker
// container's ID takes no name from the Docker one's.
TEST(OwnerCensus, NamesEachKindOfContainerFromItsOwnRuntime) {
    const FakeRoot root;
    root.dockerConfig(hexId('1'), "web", 70);
    root.process(70, "0::/system.slice/docker-" + hexId('1') + ".scope\n");
    root.conmon(71, hexId('1'), "pm");
    root.process(72, "0::/machine.slice/libpod-" + hexId('1') + ".scope\n", 71);
    root.podmanPidfile(hexId('1'), 72);
    OwnerCensus census(root.paths());
    add(census, root, 70, 1);
    add(census, root, 72, 2);
    EXPECT_EQ(census.ownersOf(1), std::vector<Owner>{container(Kind::docker, hexId('1'), "web")});
    EXPECT_EQ(census.ownersOf(2), std::vector<Owner>{container(Kind::podman, hexId('1'), "pm")});
}

// A cgroup file is read whole however it falls on the reads, and one past
// the cap gives nothing: its owner line is the last line.
TEST(OwnerCensus, ReadsTheWholeCgroupFileUpToItsCap) {
    const FakeRoot root;
    const std::string last = "0::/docker/" + hexId('1') + "\n";
    struct Case {
        std::size_t size;
        bool found;
    };
    const Case cases[] = {{4095, true}, {4096, true},  {4097, true},
                          {8192, true}, {65536, true}, {65537, false}};
    pid_t pid = 70;
    for (const Case& c : cases) {
        // Hierarchy lines in falling order, as the kernel lists them, each
        // of 10 to 210 bytes.
        std::string text;
        for (unsigned hierarchy = 1000; text.size() + last.size() < c.size; --hierarchy) {
            const std::string head = std::to_string(hierarchy) + ":x:/";
            const std::size_t room = c.size - last.size() - text.size();
            const std::size_t length = room < 210 ? room : 200;
            text += head + std::string(length - head.size() - 1, 'a') + "\n";
        }
        text += last;
        ASSERT_EQ(text.size(), c.size);
        root.process(pid, text);
        root.dockerConfig(hexId('1'), "web", pid);
        OwnerCensus census(root.paths());
        add(census, root, pid, 1);
        const std::vector<Owner> expected =
            c.found ? std::vector<Owner>{container(Kind::docker, hexId('1'), "web")}
                    : std::vector<Owner>{};
        EXPECT_EQ(census.ownersOf(1), expected) << c.size << " bytes";
        ++pid;
    }
}

// The delegated-cgroup forgery and its neighbours: a runtime's cgroup
// shape below a user's directory or a user@UID.service is the user's and
// named from no store; where no hierarchy can be found it is unverified.
TEST(OwnerCensus, NamesOnlyRootsCgroupsFromRootsStores) {
    const FakeRoot root;
    const std::string delegated = "user.slice/user-65534.slice/user@65534.service";
    struct Case {
        const char* what;
        std::string cgroup;
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {"root's", "0::/system.slice/docker-" + hexId('1') + ".scope\n", std::nullopt},
        {"in a user@UID.service of root's",
         "0::/" + delegated + "/docker-" + hexId('1') + ".scope\n", 65534},
        {"below a directory of a user's", "0::/system.slice/mine/docker-" + hexId('1') + ".scope\n",
         1000},
        {"root's on the v1 line, a user's on the v2 line",
         "4:cpu,cpuacct:/docker/" + hexId('1') + "\n0::/system.slice/mine/docker-" + hexId('1') +
             ".scope\n",
         1000},
        {"unverified on the v1 line, a user's on the v2 line",
         "7:net_cls:/docker/" + hexId('1') + "\n0::/system.slice/mine/docker-" + hexId('1') +
             ".scope\n",
         1000},
        {"an LXC container of a user's", "0::/system.slice/mine/lxc.payload.c1\n", 1000},
    };
    root.dockerConfig(hexId('1'), "victim-db", 200);
    pid_t pid = 200;
    for (const Case& c : cases) {
        root.process(pid++, c.cgroup);
    }
    ASSERT_EQ(::chown(root.path("sys/fs/cgroup/system.slice/mine").c_str(), 1000, 1000), 0);
    // The runtime's own directory may be anyone's: unprivileged LXC chowns it.
    ASSERT_EQ(
        ::chown(root.path("sys/fs/cgroup/system.slice/docker-" + hexId('1') + ".scope").c_str(),
                1000, 1000),
        0);
    OwnerCensus census(root.paths());
    pid = 200;
    std::uint64_t key = 1;
    for (const Case& c : cases) {
        add(census, root, pid++, key);
        Owner expected = c.user && std::string_view(c.what).find("LXC") != std::string_view::npos
                             ? container(Kind::lxc, "", "c1")
                             : container(Kind::docker, hexId('1'), c.user ? "" : "victim-db");
        expected.user = c.user;
        EXPECT_EQ(census.ownersOf(key), std::vector<Owner>{expected}) << c.what;
        ++key;
    }
    EXPECT_TRUE(census.unnamed().empty());
}

TEST(OwnerCensus, CountsTheOwnersWhoseCgroupsCannotBeVerified) {
    const FakeRoot root;
    root.dockerConfig(hexId('1'), "web", 300);
    root.process(300, "0::/system.slice/docker-" + hexId('1') + ".scope\n");
    root.process(301, "7:net_cls:/docker/" + hexId('2') + "\n");
    root.process(302, "0::/gone/docker-" + hexId('3') + ".scope\n");
    fs::remove(root.path("sys/fs/cgroup/gone/docker-" + hexId('3') + ".scope"));
    fs::remove(root.path("sys/fs/cgroup/gone"));
    {
        // ip netns exec remounts /sys: the hierarchy is not mounted here,
        // nor can pid 1's mount namespace be looked at in this tree.
        root.write("proc/self/mountinfo", "20 1 0:5 / /sys rw - sysfs sysfs rw\n");
        OwnerCensus census(root.paths());
        add(census, root, 300, 1);
        EXPECT_EQ(census.ownersOf(1), std::vector<Owner>{container(Kind::docker, hexId('1'))});
        EXPECT_EQ(census.unnamed(), (UnnamedOwners{{{ENOENT, 1}}, {}, 0}));
    }
    {
        // ... but pid 1's is, through its root.
        root.mountNamespace(1, "", "30 1 DEV / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
        OwnerCensus census(root.paths());
        for (pid_t pid : {300, 301, 302}) {
            add(census, root, pid, 1);
        }
        EXPECT_EQ(census.ownersOf(1),
                  (std::vector<Owner>{container(Kind::docker, hexId('2')),
                                      container(Kind::docker, hexId('3')),
                                      container(Kind::docker, hexId('1'), "web")}));
        EXPECT_EQ(census.unnamed(), (UnnamedOwners{{{ENOENT, 2}}, {}, 0}));
    }
}

// Where the hierarchy is not mounted here, it is looked for through the
// other processes' mount namespaces, in PID order, skipping those whose
// mounts a user may have changed, those that do not show it, and this
// process's own view. A namespace seen from another root is another view:
// a kernel thread's, in the initial root file system, shows no mount.
TEST(OwnerCensus, VerifiesCgroupsThroughTheFirstMountNamespaceThatShowsThem) {
    const FakeRoot root;
    const std::string cgroup2 = "30 1 DEV / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    root.dockerConfig(hexId('1'), "web", 300);
    root.dockerConfig(hexId('3'), "impostor", 302);
    root.process(300, "0::/system.slice/docker-" + hexId('1') + ".scope\n");
    root.process(302, "0::/system.slice/mine/docker-" + hexId('3') + ".scope\n");
    root.write("proc/self/mountinfo", "20 1 0:5 / /sys rw - sysfs sysfs rw\n");
    // The host's hierarchy, seen only by the last process: the directory
    // a user made is the user's. Every other tree holds root's directories
    // alone, the one below this process's root too.
    for (const std::string& directory : {"/system.slice/docker-" + hexId('1') + ".scope",
                                         "/system.slice/mine/docker-" + hexId('3') + ".scope"}) {
        fs::create_directories(root.path("real/sys/fs/cgroup" + directory));
        fs::create_directories(root.path("forged/sys/fs/cgroup" + directory));
    }
    ASSERT_EQ(::chown(root.path("real/sys/fs/cgroup/system.slice/mine").c_str(), 1000, 1000), 0);
    // A user's mount namespace, in a user namespace of its own.
    root.mountNamespace(1, "forged", cgroup2, true);
    // One that shows no cgroup hierarchy, and one whose mountinfo cannot be read.
    root.mountNamespace(2, "", "20 1 0:5 / /sys rw - sysfs sysfs rw\n");
    root.mountNamespace(3, "forged", cgroup2);
    fs::remove(root.path("proc/3/mountinfo"));
    fs::create_directories(root.path("proc/3/mountinfo"));
    // This process's own mount namespace and root, seen through another
    // process whose mountinfo, read, would lead below that root.
    root.mountNamespace(4, "", cgroup2);
    fs::remove(root.path("proc/4/ns/mnt"));
    fs::create_symlink(root.path("proc/self/ns/mnt"), root.path("proc/4/ns/mnt"));
    // A kernel thread, then a process of the same namespace.
    root.mountNamespace(5, "kernel", "");
    root.mountNamespace(6, "real", cgroup2);
    fs::remove(root.path("proc/6/ns/mnt"));
    fs::create_symlink(root.path("proc/5/ns/mnt"), root.path("proc/6/ns/mnt"));
    OwnerCensus census(root.paths());
    add(census, root, 300, 1);
    add(census, root, 302, 1);
    Owner mine = container(Kind::docker, hexId('3'));
    mine.user = 1000;
    EXPECT_EQ(census.ownersOf(1),
              (std::vector<Owner>{mine, container(Kind::docker, hexId('1'), "web")}));
    EXPECT_TRUE(census.unnamed().empty());
}

// A process that moves itself into another container's cgroup does not
// borrow its name: Docker's State.Pid and Podman's pidfile say where the
// container's first process is, and when it started.
TEST(OwnerCensus, ConfirmsContainersAgainstTheirRuntimesRecord) {
    const FakeRoot root;
    root.process(400, "0::/system.slice/docker-" + hexId('1') + ".scope\n");
    root.process(401, "0::/system.slice/docker-" + hexId('1') + ".scope\n");
    root.dockerConfig(hexId('1'), "db", 400);
    // Started 101 s after boot, 100 s after the process did: a runtime
    // records the start once the process runs.
    root.process(402, "0::/system.slice/docker-" + hexId('2') + ".scope\n");
    root.write("var/lib/docker/containers/" + hexId('2') + "/config.v2.json",
               R"({"ID":")" + hexId('2') +
                   R"(","Name":"/old","State":{"Pid":402,"StartedAt":"2027-01-02T00:35:01Z"}})");
    // The PID taken again later: the record's process started long before.
    root.process(403, "0::/system.slice/docker-" + hexId('3') + ".scope\n");
    root.write("var/lib/docker/containers/" + hexId('3') + "/config.v2.json",
               R"({"ID":")" + hexId('3') +
                   R"(","Name":"/reused","State":{"Pid":403,"StartedAt":"2027-01-01T00:00:00Z"}})");
    root.process(404, "0::/machine.slice/libpod-" + hexId('4') + ".scope\n");
    root.write("var/lib/containers/storage/overlay-containers/containers.json",
               R"([{"id":")" + hexId('4') + R"(","names":["pm"]}])");
    root.podmanPidfile(hexId('4'), 405);

    OwnerCensus census(root.paths());
    add(census, root, 400, 1);
    add(census, root, 401, 2);
    add(census, root, 402, 1);
    add(census, root, 403, 1);
    add(census, root, 404, 1);
    Owner moved = container(Kind::docker, hexId('1'));
    moved.confirmed = false;
    EXPECT_EQ(census.ownersOf(2), std::vector<Owner>{moved});
    Owner reused = container(Kind::docker, hexId('3'));
    reused.confirmed = false;
    Owner elsewhere = container(Kind::podman, hexId('4'));
    elsewhere.confirmed = false;
    EXPECT_EQ(census.ownersOf(1),
              (std::vector<Owner>{reused, elsewhere, container(Kind::docker, hexId('1'), "db"),
                                  container(Kind::docker, hexId('2'), "old")}));
}

// A container that mounts the host's root: the runtimes' files are read
// under it, the hierarchies where this process's mounts show them, the
// processes from this program's /proc.
TEST(OwnerCensus, ReadsTheHostsFilesUnderItsRootAndProcessesFromOwnProc) {
    const FakeRoot root;
    root.process(500, "0::/system.slice/docker-" + hexId('1') + ".scope\n");
    root.write("var/lib/docker/containers/" + hexId('1') + "/config.v2.json",
               R"({"ID":")" + hexId('1') +
                   R"(","Name":"/web","State":{"Pid":500,"StartedAt":"2027-01-02T00:35:01Z"}})");
    root.conmon(501, hexId('2'), "pm");
    root.process(502, "0::/machine.slice/libpod-" + hexId('2') + ".scope\n", 501);
    root.podmanPidfile(hexId('2'), 502);
    for (const char* top : {"var", "run", "sys"}) {
        fs::create_directories(root.path("host"));
        fs::rename(root.path(top), root.path("host") / top);
    }
    // The host's own /proc under its root is not this program's.
    root.write("host/proc/self/mountinfo", "20 1 0:5 / /sys rw - sysfs sysfs rw\n");
    root.write("proc/self/mountinfo",
               "30 1 DEV / /host/sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n");
    OwnerCensus census(RuntimePaths{root.path("host").string(), root.path("proc").string()});
    add(census, root, 500, 1);
    add(census, root, 502, 1);
    EXPECT_EQ(census.ownersOf(1), (std::vector<Owner>{container(Kind::podman, hexId('2'), "pm"),
                                                      container(Kind::docker, hexId('1'), "web")}));
    EXPECT_TRUE(census.unnamed().empty());
}

// In a pod's cgroup namespace, rooted at its own container's cgroup, the
// kernel writes other cgroups relative to that root. They are made absolute
// against where the initial namespace puts it, and walked in the host's
// hierarchy where the pod mounts the host's root, never in the pod's own
// mount of its namespace. Where the root cannot be found, owners are
// shown by ID and counted.
TEST(OwnerCensus, VerifiesCgroupsReadInAPodsCgroupNamespaceInTheHostsHierarchy) {
    const FakeRoot root;
    const std::string pod = "2c2d3e4f-0001-4001-8e9f-000000000001";
    const std::string self = "/kubepods/besteffort/pod" + pod + "/" + hexId('9');
    const std::string other = "/kubepods/besteffort/pod" + pod.substr(0, 35) + "2";
    root.write("proc/self/ns/cgroup", "");
    root.write("proc/self/cgroup", "0::/\n");
    // The pod's own mount first: its root is the namespace's. Then the
    // host's, hidden under the pod's, whose path now leads into the pod's.
    root.write("proc/self/mountinfo",
               "30 1 DEV / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
               "35 1 0:99 /../../../.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
               "40 1 DEV /../../../.. /host/sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    const std::string host = "host/sys/fs/cgroup";
    for (const std::string& directory :
         {self, other + "/" + hexId('2'), "/system.slice/docker-" + hexId('1') + ".scope",
          "/system.slice/mine/docker-" + hexId('3') + ".scope"}) {
        fs::create_directories(root.path(host + directory));
        // Where the pod's own mount would lead a walk of the absolute path.
        fs::create_directories(root.path("sys/fs/cgroup" + directory));
    }
    ASSERT_EQ(::chown(root.path(host + "/system.slice/mine").c_str(), 1000, 1000), 0);
    root.dockerConfig(hexId('1'), "web", 700);
    root.dockerConfig(hexId('3'), "impostor", 703);
    root.process(700, "0::/../../../../system.slice/docker-" + hexId('1') + ".scope\n");
    root.process(702, "0::/../../pod" + pod.substr(0, 35) + "2/" + hexId('2') + "\n");
    root.process(703, "0::/../../../../system.slice/mine/docker-" + hexId('3') + ".scope\n");
    // A v1 hierarchy that the initial namespace's reading does not show.
    root.process(704, "7:net_cls:/../docker/" + hexId('4') + "\n");
    Owner mine = container(Kind::docker, hexId('3'));
    mine.user = 1000;
    const Owner otherPod{Kind::kubernetesPod, "",  "", pod.substr(0, 35) + "2", "",
                         std::nullopt,        true};
    {
        RuntimePaths paths = root.paths();
        paths.initialCgroupView = [&](std::string& out) {
            out = "0::" + self + "\n";
            return 0;
        };
        OwnerCensus census(paths);
        for (const pid_t pid : {700, 702, 703, 704}) {
            add(census, root, pid, 1);
        }
        EXPECT_EQ(census.ownersOf(1),
                  (std::vector<Owner>{otherPod, container(Kind::containerd, hexId('2')), mine,
                                      container(Kind::docker, hexId('4')),
                                      container(Kind::docker, hexId('1'), "web")}));
        EXPECT_EQ(census.unnamed(), (UnnamedOwners{{{ENOTSUP, 1}}, {}, 0}));
    }
    {
        // No process of this fake /proc is in the initial cgroup namespace.
        OwnerCensus census(root.paths());
        add(census, root, 700, 1);
        EXPECT_EQ(census.ownersOf(1), std::vector<Owner>{container(Kind::docker, hexId('1'))});
        EXPECT_EQ(census.unnamed(), (UnnamedOwners{{{ESRCH, 1}}, {}, 0}));
    }
}

// The kubelet's log directories name a pod only when they are root's
// directories and the only ones to claim its UID.
TEST(OwnerCensus, NamesPodsOnlyFromUnambiguousRootOwnedLogDirectories) {
    const FakeRoot root;
    root.write("var/log/pods/default_nginx_aaaa/c/0.log", "");
    root.write("var/log/pods/evil_impostor_aaaa/c/0.log", "");
    root.write("var/log/pods/default_file_bbbb", "");
    root.write("var/log/pods/default_theirs_cccc/c/0.log", "");
    ASSERT_EQ(::chown(root.path("var/log/pods/default_theirs_cccc").c_str(), 1000, 1000), 0);
    root.write("var/log/pods/a\x1b/b_c/d_dddd/c/0.log", "");
    root.write("var/log/pods/shop_web_dddd/c/0.log", "");
    pid_t pid = 500;
    for (const std::string uid : {"aaaa", "bbbb", "cccc", "dddd"}) {
        root.process(pid++, "0::/kubepods/pod" + uid + "\n");
    }
    OwnerCensus census(root.paths());
    for (pid = 500; pid < 504; ++pid) {
        add(census, root, pid, static_cast<std::uint64_t>(pid));
    }
    auto pod = [](const std::string& uid, const std::string& name = "",
                  const std::string& ns = "") {
        return Owner{Kind::kubernetesPod, "", name, uid, ns};
    };
    EXPECT_EQ(census.ownersOf(500), std::vector<Owner>{pod("aaaa")});
    EXPECT_EQ(census.ownersOf(501), std::vector<Owner>{pod("bbbb")});
    EXPECT_EQ(census.ownersOf(502), std::vector<Owner>{pod("cccc")});
    EXPECT_EQ(census.ownersOf(503), std::vector<Owner>{pod("dddd", "web", "shop")});
}

// One budget for the bytes of every runtime file: past it, the owners go
// unnamed and are counted. Each file here is 16 MiB of nesting that stops
// at the depth cap, hard links of one, so that the test costs 16 MiB.
TEST(OwnerCensus, StopsReadingRuntimeFilesPastTheBudget) {
    const FakeRoot root;
    const std::size_t size = std::size_t{16} * 1024 * 1024;
    const std::string first = "var/lib/docker/containers/" + hexId('0') + "/config.v2.json";
    std::string hostile(size, '[');
    root.write(first, hostile);
    hostile.clear();
    constexpr int containers = 6;
    for (int i = 0; i < containers; ++i) {
        const std::string id = hexId(static_cast<char>('0' + i));
        if (i > 0) {
            fs::create_directories(root.path("var/lib/docker/containers/" + id));
            fs::create_hard_link(root.path(first),
                                 root.path("var/lib/docker/containers/" + id + "/config.v2.json"));
        }
        root.process(600 + i, "0::/system.slice/docker-" + id + ".scope\n");
    }
    OwnerCensus census(root.paths());
    for (int i = 0; i < containers; ++i) {
        add(census, root, 600 + i, 1);
    }
    EXPECT_EQ(census.ownersOf(1).size(), std::size_t{containers});
    EXPECT_EQ(census.unnamed(), (UnnamedOwners{{}, {}, containers - runtimeFileBudget / size}));
}

}  // namespace
}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// The census over a made-up root: /proc/PID directories with cgroup, stat
// and cmdline files, and the runtimes' files where they keep them, some of
// them hostile (oversized, truncated, not JSON, a FIFO, a link to
// /dev/zero). Nothing may hang, and each owner gets its name or none.

#include "owners/owners.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace linkreport::owners {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Kind = Owner::Kind;

std::string hexId(char digit) {
    return std::string(64, digit);
}

class FakeRoot {
public:
    FakeRoot() {
        std::string pattern = (fs::temp_directory_path() / "linkreport-owners-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
    }
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;
    ~FakeRoot() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void write(const std::string& path, const std::string& text) const {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path, std::ios::binary) << text;
    }

    // A process with a cgroup file and a stat file naming its parent.
    void process(pid_t pid, const std::string& cgroup, pid_t parent = 1) const {
        const std::string directory = "proc/" + std::to_string(pid) + "/";
        write(directory + "cgroup", cgroup);
        write(directory + "stat",
              std::to_string(pid) + " (sl) (eep) S " + std::to_string(parent) + " 1 1 0\n");
    }

    void conmon(pid_t pid, const std::string& id, const std::string& name) const {
        process(pid, "0::/libpod_parent/conmon\n");
        write("proc/" + std::to_string(pid) + "/cmdline",
              "/usr/bin/conmon\0--api-version\0001\0-c\0"s + id + "\0-n\0"s + name + "\0"s);
    }

    void dockerConfig(const std::string& id, const std::string& name) const {
        write("var/lib/docker/containers/" + id + "/config.v2.json",
              R"({"ID":")" + id + R"(","Name":"/)" + name + R"("})");
    }

    fs::path path(const std::string& relative) const { return root_ / relative; }
    RuntimePaths paths() const { return {root_.string()}; }

private:
    fs::path root_;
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
    return Owner{kind, id, name, "", ""};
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
    root.dockerConfig(hexId('1'), "web");
    root.write("var/lib/docker/containers/" + hexId('2') + "/config.v2.json",
               R"({"ID":")" + hexId('2') + R"(","Name":"/a\u001b[2J\u202e(x),y\nz"})");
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
    root.dockerConfig(hexId('e'), "backend");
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
        {"a bundle of another pod, then the CNI cache by UID", "dddd", '4', "cached"},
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
    cni("cbr0-" + hexId('4') + "-eth0", '9', "cached", "dddd");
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
    root.dockerConfig(hexId('1'), "first");
    root.process(60, "0::/docker/" + hexId('1') + "\n");
    root.process(61, "0::/docker/" + hexId('1') + "\n");
    OwnerCensus census(root.paths());
    add(census, root, 60, 1);
    EXPECT_EQ(census.ownersOf(1), std::vector<Owner>{container(Kind::docker, hexId('1'), "first")});
    root.dockerConfig(hexId('1'), "second");
    add(census, root, 61, 2);
    EXPECT_EQ(census.ownersOf(2), std::vector<Owner>{container(Kind::docker, hexId('1'), "first")});
}

// A cgroup file is read whole however it falls on the reads, and one past
// the cap gives nothing: its owner line is the last line.
TEST(OwnerCensus, ReadsTheWholeCgroupFileUpToItsCap) {
    const FakeRoot root;
    root.dockerConfig(hexId('1'), "web");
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
        OwnerCensus census(root.paths());
        add(census, root, pid, 1);
        const std::vector<Owner> expected =
            c.found ? std::vector<Owner>{container(Kind::docker, hexId('1'), "web")}
                    : std::vector<Owner>{};
        EXPECT_EQ(census.ownersOf(1), expected) << c.size << " bytes";
        ++pid;
    }
}

}  // namespace
}  // namespace linkreport::owners

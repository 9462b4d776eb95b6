// SPDX-License-Identifier: MIT
// Delegation by group on the kernel's own cgroup2 hierarchy, as root: a
// real unprivileged user makes a runtime-shaped cgroup below a directory
// of root's that its group may write, and a Docker store of root's names
// that container.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "owners/kernel_cgroups.h"
#include "owners/owners.h"
#include "owners/temp_tree.h"
#include "owners/untrusted_files.h"

namespace linkreport::owners {

void PrintTo(const Owner& owner, std::ostream* out) {
    *out << "{id " << owner.id.substr(0, 12) << ", name " << owner.name << ", user "
         << (owner.user ? std::to_string(*owner.user) : std::string("none")) << "}";
}

namespace {

constexpr uid_t user = 4242;
constexpr gid_t group = 4243;

// A process that sits in whatever cgroup it is moved to until killed: a
// shell running `script` (as `user` with setpriv, where asked), which says
// "ready" once it has done it.
class Holder {
public:
    Holder(const std::string& script, const std::string& argument, bool unprivileged) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        const std::string full = script + " && echo ready && exec cat";
        std::vector<std::string> words;
        if (unprivileged) {
            words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                     "--regid=" + std::to_string(group), "--clear-groups", "--"};
        }
        for (const char* word : {"/bin/sh", "-c", full.c_str(), "sh", argument.c_str()}) {
            words.emplace_back(word);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (std::string& word : words) {
                argv.push_back(word.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        std::string said;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            said.push_back(c);
        }
        ::close(out[0]);
        ready_ = said == "ready";
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) {
            ::close(input_);
        }
    }
    pid_t pid() const { return ready_ ? pid_ : -1; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool ready_ = false;
};

bool moveInto(const std::string& directory, pid_t pid) {
    std::ofstream procs(directory + "/cgroup.procs");
    procs << pid << "\n";
    procs.flush();
    return procs.good();
}

// A root-owned cgroup that a group may write (mode 0775, the libcgroup
// style) delegates: what its member makes below is the member's, and one
// root made there could have been renamed by it. A directory only root may
// write is root's, and its container is named.
TEST(CgroupTrust, TakesACgroupAGroupMayWriteForDelegatedOnTheKernelsHierarchy) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making cgroups and becoming another user need root";
    }
    const std::string mountPoint = unifiedMountPoint();
    if (mountPoint.empty() || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "no cgroup2 hierarchy mounted from its root, or no setpriv";
    }
    const std::string base = ownUnifiedCgroup();
    const std::string top =
        mountPoint + base + "/linkreport-delegation-" + std::to_string(::getpid());
    const std::string shared = top + "/shared";
    const std::string rootsOnly = top + "/system";
    const std::string byMember = shared + "/docker-" + hexId('1') + ".scope";
    const std::string byRoot = shared + "/docker-" + hexId('2') + ".scope";
    const std::string named = rootsOnly + "/docker-" + hexId('3') + ".scope";
    if (::mkdir(top.c_str(), 0755) != 0) {
        GTEST_SKIP() << "cannot make a cgroup at " << top << ": " << std::strerror(errno);
    }
    bool made = ::mkdir(shared.c_str(), 0755) == 0 && ::chown(shared.c_str(), 0, group) == 0 &&
                ::chmod(shared.c_str(), 0775) == 0 && ::mkdir(rootsOnly.c_str(), 0755) == 0 &&
                ::mkdir(byRoot.c_str(), 0755) == 0 && ::mkdir(named.c_str(), 0755) == 0;
    std::vector<Owner> owners[3];
    {
        const Holder member("mkdir \"$1\"", byMember, true);
        const Holder rootsOne("true", "", false);
        const Holder namedOne("true", "", false);
        made = made && member.pid() > 0 && rootsOne.pid() > 0 && namedOne.pid() > 0 &&
               moveInto(byMember, member.pid()) && moveInto(byRoot, rootsOne.pid()) &&
               moveInto(named, namedOne.pid());
        if (made) {
            const TempTree store;
            for (const auto& [digit, pid] :
                 {std::pair{'1', member.pid()}, {'2', rootsOne.pid()}, {'3', namedOne.pid()}}) {
                store.write("var/lib/docker/containers/" + hexId(digit) + "/config.v2.json",
                            R"({"ID":")" + hexId(digit) +
                                R"(","Name":"/prod-db-grp","State":{"Pid":)" + std::to_string(pid) +
                                "}}");
            }
            OwnerCensus census(RuntimePaths{store.path("").string(), "/proc"});
            std::uint64_t key = 1;
            for (const pid_t pid : {member.pid(), rootsOne.pid(), namedOne.pid()}) {
                const int fd = ::open(("/proc/" + std::to_string(pid)).c_str(),
                                      O_PATH | O_DIRECTORY | O_CLOEXEC);
                census.addProcess(fd, pid, key++);
                ::close(fd);
            }
            for (std::uint64_t i = 0; i < 3; ++i) {
                owners[i] = census.ownersOf(i + 1);
            }
        }
    }
    for (const std::string& directory : {byMember, byRoot, named, shared, rootsOnly, top}) {
        ::rmdir(directory.c_str());
    }
    ASSERT_TRUE(made) << "the cgroups, the member's process or the moves failed";
    Owner expected{Owner::Kind::docker, hexId('1'), "", "", "", user, true};
    EXPECT_EQ(owners[0], std::vector<Owner>{expected}) << "the member's own";
    expected.id = hexId('2');
    expected.user = anyUser;
    EXPECT_EQ(owners[1], std::vector<Owner>{expected}) << "root's, below the group's";
    expected.id = hexId('3');
    expected.user.reset();
    expected.name = "prod-db-grp";
    EXPECT_EQ(owners[2], std::vector<Owner>{expected}) << "root's alone";
}

}  // namespace
}  // namespace linkreport::owners

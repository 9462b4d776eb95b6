// SPDX-License-Identifier: MIT
#include "netns/cgroup_view.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_reads.h"
#include "base/unique_fd.h"

namespace linkreport::netns {

namespace {

// A cgroup line is at most PATH_MAX, and a host has fewer than sixteen
// hierarchies.
constexpr std::size_t cgroupCap = std::size_t{64} * 1024;

std::vector<pid_t> processIds(const std::string& proc) {
    std::vector<pid_t> pids;
    base::DirectoryEntries entries(AT_FDCWD, proc.c_str());
    while (const auto name = entries.next()) {
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name->data(), name->data() + name->size(), pid);
        if (error == std::errc{} && end == name->data() + name->size() && pid > 0) {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace

int readInitialCgroupView(const std::string& proc, std::string& out) {
    out.clear();
    struct stat own {};
    if (::stat((proc + "self/ns/cgroup").c_str(), &own) != 0) {
        return errno;
    }
    base::UniqueFd initial;
    // Where no process is seen in it, why the others could not be looked at.
    int denied = 0;
    for (const pid_t pid : processIds(proc)) {
        base::Opened space =
            base::openAt(AT_FDCWD, (proc + std::to_string(pid) + "/ns/cgroup").c_str(), O_RDONLY);
        if (!space.fd && (space.error == EACCES || space.error == EPERM)) {
            denied = space.error;
        }
        struct stat status {};
        if (space.fd && ::fstat(space.fd.get(), &status) == 0 && status.st_dev == own.st_dev &&
            status.st_ino == initialCgroupNamespace) {
            initial = std::move(space.fd);
            break;
        }
    }
    if (!initial) {
        return denied != 0 ? denied : ESRCH;
    }
    int error = 0;
    try {
        // A thread's cgroup namespace is its own: this one leaves with it.
        std::thread reader([&] {
            if (::setns(initial.get(), CLONE_NEWCGROUP) != 0) {
                error = errno;
                return;
            }
            const base::Opened file = base::openAt(AT_FDCWD, (proc + "thread-self/cgroup").c_str(),
                                                   O_RDONLY | O_NOFOLLOW);
            error = file.fd ? base::readAtMost(file.fd, 4096, cgroupCap,
                                               base::ReadEnd::whenAReadLeavesRoom, out)
                            : file.error;
        });
        reader.join();
    } catch (const std::system_error& failure) {
        return failure.code().value() != 0 ? failure.code().value() : EAGAIN;
    }
    return error;
}

}  // namespace linkreport::netns

// SPDX-License-Identifier: MIT
// A mount point's owner may turn it into a FIFO, a device or a link at any
// moment, so each is looked up O_PATH and compared by device and inode with
// the namespace mountinfo names, never opened for real here.

#include "netns/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mountinfo.h"
#include "netns/namespace_files.h"

namespace linkreport::netns {

namespace {

// The nsfs mounts of the mountinfo open at `mountinfo`, read within
// `budget`: 0, the errno of opening or reading (EFBIG past the budget);
// `mounts` holds what was read until then.
int readMountinfo(const base::Opened& mountinfo, std::size_t& budget,
                  std::vector<NamespaceMount>& mounts) {
    if (!mountinfo.fd) return mountinfo.error;
    return base::readMountinfo(mountinfo.fd, budget, [&mounts](const base::MountinfoFields& line) {
        if (auto mount = namespaceMountOf(line)) mounts.push_back(std::move(*mount));
    });
}

// Whether the process of `processDirectory` has exited: then a failure to
// read its mount namespace (EINVAL for its mountinfo once it is a zombie)
// lost nothing.
bool exited(int processDirectory) {
    struct stat status {};
    return ::fstatat(processDirectory, "ns/mnt", &status, 0) != 0 && files::vanished(errno);
}

// Failures that mean the mount point is no longer the mount mountinfo
// named: it was unmounted or moved, or what is there now is something
// else.
bool stale(int error) {
    return files::vanished(error) || error == ENOTDIR || error == ELOOP || error == EXDEV;
}

}  // namespace

void MountNamespaces::readOwn() {
    struct stat status {};
    struct stat rootStatus {};
    if ((::stat((procRoot_ + "/thread-self/ns/mnt").c_str(), &status) == 0 ||
         ::stat((procRoot_ + "/self/ns/mnt").c_str(), &status) == 0) &&
        ::stat("/", &rootStatus) == 0) {
        seen_.emplace(files::idOf(status), files::idOf(rootStatus));
    }
    base::Opened mountinfo =
        base::openAt(AT_FDCWD, (procRoot_ + "/thread-self/mountinfo").c_str(), O_RDONLY);
    if (mountinfo.error == ENOENT) {
        mountinfo = base::openAt(AT_FDCWD, (procRoot_ + "/self/mountinfo").c_str(), O_RDONLY);
    }
    std::vector<NamespaceMount> mounts;
    const int error = readMountinfo(mountinfo, budget_, mounts);
    mountinfo = {};
    if (error == EFBIG) {
        census_.countPastBudget();
    } else if (error != 0) {
        census_.count(&Uninspected::mounts, error);
        census_.fail(error);
    }
    const base::Opened root = base::openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    if (!root.fd) {
        census_.count(&Uninspected::mounts, root.error);
        return;
    }
    readMounts(std::move(mounts), root.fd.get(), std::nullopt);
}

void MountNamespaces::readOf(int processDirectory, pid_t pid) {
    struct stat status {};
    struct stat rootStatus {};
    if (::fstatat(processDirectory, "ns/mnt", &status, 0) != 0 ||
        ::fstatat(processDirectory, "root", &rootStatus, 0) != 0) {
        if (!files::vanished(errno)) {
            census_.count(&Uninspected::mounts, errno);
        }
        return;
    }
    const View view{files::idOf(status), files::idOf(rootStatus)};
    if (!seen_.insert(view).second) {
        return;
    }
    std::vector<NamespaceMount> mounts;
    {
        const base::Opened mountinfo = base::openAt(processDirectory, "mountinfo", O_RDONLY);
        if (const int error = readMountinfo(mountinfo, budget_, mounts); error == EFBIG) {
            // What was read within the budget still counts.
            census_.countPastBudget();
        } else if (error != 0) {
            // Another process of the namespace may still be read.
            seen_.erase(view);
            if (!files::vanished(error) && !exited(processDirectory)) {
                census_.count(&Uninspected::mounts, error);
            }
            return;
        }
    }
    const base::Opened root = base::openAt(processDirectory, "root", O_PATH | O_DIRECTORY);
    if (!root.fd) {
        if (!files::vanished(root.error) && !exited(processDirectory)) {
            census_.count(&Uninspected::mounts, root.error);
        }
        return;
    }
    readMounts(std::move(mounts), root.fd.get(), pid);
}

void MountNamespaces::readMounts(std::vector<NamespaceMount> mounts, int root,
                                 std::optional<pid_t> pid) {
    for (NamespaceMount& mount : mounts) {
        const NamespaceId id{mount.device, mount.inode};
        if (pid && census_.hasOwnMount(id, mount.path)) {
            continue;
        }
        struct stat status {};
        int error = 0;
        if (!pid && files::inTrustedDirectory(trusted_, mount.path)) {
            // Nobody else can have put anything there: a look is enough.
            if (::fstatat(AT_FDCWD, mount.path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                error = errno;
            }
        } else {
            const base::Opened looked = files::lookUpInRoot(root, mount.path);
            error = looked.error;
            if (looked.fd && ::fstat(looked.fd.get(), &status) != 0) {
                error = errno;
            }
        }
        if (error == 0 && !(files::idOf(status) == id)) {
            continue;
        }
        if (error != 0 && stale(error)) {
            continue;
        }
        MountPath path{mount.path, pid};
        if (error != 0) {
            census_.addUnopenedMount(id, std::move(path), error);
            continue;
        }
        NamespaceSource source{NamespaceSource::Kind::mount, pid.value_or(0), 0,
                               std::move(mount.path), pid};
        census_.addMount(id, std::move(path), std::move(source));
    }
}

}  // namespace linkreport::netns

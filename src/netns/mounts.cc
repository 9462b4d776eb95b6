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

#include "netns/files.h"

namespace linkreport::netns {

namespace {

// A hundred thousand mounts of a few hundred bytes. What a failed read of
// this process's own leaves is still used: a line cut short fails to parse.
constexpr std::size_t mountinfoLimit = std::size_t{64} << 20U;
constexpr std::size_t mountinfoFirstRead = std::size_t{64} << 10U;

// 0, or the errno of opening or reading; `text` holds what was read.
int readMountinfo(const base::Opened& mountinfo, std::string& text) {
    if (!mountinfo.fd) return mountinfo.error;
    return base::readAtMost(mountinfo.fd, mountinfoFirstRead, mountinfoLimit,
                            base::ReadEnd::atEndOfFile, text);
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
    std::string text;
    const int error = readMountinfo(mountinfo, text);
    mountinfo = {};
    if (error != 0) {
        census_.count(&Uninspected::mounts, error);
        census_.fail(error);
    }
    const base::Opened root = base::openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    if (!root.fd) {
        census_.count(&Uninspected::mounts, root.error);
        return;
    }
    readMounts(text, root.fd.get(), std::nullopt);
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
    std::string text;
    {
        const base::Opened mountinfo = base::openAt(processDirectory, "mountinfo", O_RDONLY);
        if (const int error = readMountinfo(mountinfo, text); error != 0) {
            // Another process of the namespace may still be read.
            seen_.erase(view);
            if (!files::vanished(error)) {
                census_.count(&Uninspected::mounts, error);
            }
            return;
        }
    }
    const base::Opened root = base::openAt(processDirectory, "root", O_PATH | O_DIRECTORY);
    if (!root.fd) {
        if (!files::vanished(root.error)) {
            census_.count(&Uninspected::mounts, root.error);
        }
        return;
    }
    readMounts(text, root.fd.get(), pid);
}

void MountNamespaces::readMounts(const std::string& mountinfo, int root, std::optional<pid_t> pid) {
    for (NamespaceMount& mount : parseMountinfo(mountinfo)) {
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

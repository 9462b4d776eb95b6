// SPDX-License-Identifier: MIT
// The file reads of the census. Every file here may be written by another
// user or by a container, or be replaced by something that is not a file:
// each is opened without following a final symbolic link and without
// blocking, read only if fstat says it is a regular file, and only up to a
// cap. A file over its cap is not read at all, rather than read in part.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace linkreport::owners {

// The runtimes write kilobytes per container; 16 MiB holds a containers.json
// of ten thousand containers and bounds what a hostile file costs.
inline constexpr std::size_t jsonCap = std::size_t{16} * 1024 * 1024;
// A cgroup line is at most PATH_MAX, and a host has fewer than sixteen
// hierarchies.
inline constexpr std::size_t cgroupCap = std::size_t{64} * 1024;

// The whole of the regular file at `path` (relative to `directory`) into
// `out`: 0, or the errno (EFBIG past `cap`, EINVAL for what is not a
// regular file). With a `status`, it is the file's fstat, and `budget`
// (when not null) is how many bytes may still be read: a file larger is
// not read, with ENOBUFS, and the bytes read are taken from it.
int readFileAt(int directory, const char* path, std::size_t cap, std::string& out,
               std::size_t* budget = nullptr, struct stat* status = nullptr);

// The kernel's overflow UID: the user shown where a group, or everyone, and
// not one known user could have written a file or directory.
inline constexpr uid_t anyUser = 65534;

// A user other than root who can write the file or directory open at `fd`
// (opened for real, not O_PATH), whose fstat is `status`: its owner, the
// first user an ACL lets write it, or anyUser where a group other than
// root's, or everyone, may. None where only root can.
std::optional<uid_t> writerOtherThanRoot(int fd, const struct stat& status);

// The same from a system.posix_acl_access value of a file whose group is
// `owningGroup`: the first user other than root whose entry, under the
// mask, allows writing, else anyUser for a group other than root's that
// may. Nobody (an empty inner value) for none; none at all for bytes that
// are no ACL.
std::optional<std::optional<uid_t>> aclWriter(std::string_view acl, gid_t owningGroup);

// What is at `relative` beneath the directory open at `root`, walked a
// component at a time: every directory on its way, `root` too, and what is
// there must be root's and writable by no other user or group (by mode or
// ACL). Each component is opened with openat2 and RESOLVE_NO_SYMLINKS, and
// a symbolic link on the way is followed by hand, only where it is root's
// (its directory was judged on the way): a relative target from the link's
// directory, an absolute one from `root`, and a ".." of a target never above
// `root` (EXDEV); past 32 links, ELOOP. A ".." in `relative` is refused.
// Where a user other than root could have written a directory, a link or
// what is there, `writer` says whose and nothing is opened (EPERM). A link
// at `relative` itself is not followed (ELOOP); it is opened as a file is
// read, without blocking.
base::Opened openRootsBeneath(int root, std::string_view relative, std::optional<uid_t>& writer);

// The regular file there, read as readFileAt reads.
int readRootsFileBeneath(int root, std::string_view relative, std::size_t cap, std::string& out,
                         std::optional<uid_t>& writer, std::size_t* budget = nullptr,
                         struct stat* status = nullptr);

// The directory `relative` beneath `root`, opened to be listed on the same
// terms, save that a link of root's at `relative` itself is followed too.
base::Opened openRootsDirectoryBeneath(int root, std::string_view relative,
                                       std::optional<uid_t>& writer);

// The whole of the file `path` of a /proc/PID directory into `out`. The
// kernel hands out such a text whole in a read that leaves room, so the
// usual file costs an open, one read and a close.
bool readProcFileAt(int procDirectory, const char* path, std::size_t cap, std::string& out);

// The names in directory `path`, "." and ".." left out, at most `cap`.
std::vector<std::string> directoryEntries(const std::string& path, std::size_t cap);

// The PIDs of the processes of PROC, in order.
std::vector<pid_t> processIds(const std::string& proc);

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// The file operations every part of discovery and entry shares: the one
// identification of a namespace, and the safe lookup of a mount point that
// others may change.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/file_reads.h"
#include "netns/namespaces.h"

namespace linkreport::netns::files {

// Errors that mean the process, the thread, the descriptor or the mount is
// gone (or a zombie, which has no namespaces left): ordinary data, not
// worth a mention.
bool vanished(int error);

NamespaceId idOf(const struct stat& status);

// The device and inode of what `name` under `directory` is (the empty name:
// `directory` itself), as the kernel already holds them
// (AT_STATX_DONT_SYNC): a file system is never asked, so that a FUSE daemon
// that does not answer cannot hold discovery up. `follow` follows a last
// symbolic or magic link, as /proc/PID/fd/FD is. Or the errno.
std::variant<NamespaceId, int> cachedIdAt(int directory, const char* name, bool follow);

// The id of the network namespace `fd` is open on: none when it is not one
// (NS_GET_NSTYPE), or fstat fails. Needs a descriptor opened for real, not
// O_PATH.
std::optional<NamespaceId> networkNamespaceOf(const UniqueFd& fd);

// A pidfd of process `pid` (pidfd_open), or the errno.
base::Opened openProcess(pid_t pid);

// Whether `fd` is open on the namespace `id` that was found earlier: only
// that namespace's nsfs file has its device and inode, so fstat alone tells.
bool isNamespace(const UniqueFd& fd, const NamespaceId& id);

// An O_PATH descriptor of the file at `path` (absolute) as the root
// `root` resolves it (AT_FDCWD: this process's own root), or an errno. Symbolic links stay inside
// that root, magic links are refused and the last component is never followed, so whatever the path
// now names, nothing is opened for real; a path longer than PATH_MAX is resolved a piece at a time.
base::Opened lookUpInRoot(int root, std::string_view path);

// Whether `path` (absolute) names an entry of a directory of this process's
// own mount namespace that nobody but root and this process's user can
// change; `known` remembers each directory's verdict.
bool inTrustedDirectory(std::map<std::string, bool>& known, const std::string& path);

// A descriptor opened for real on what `looked` (O_PATH) is, reopened
// through this thread's own descriptor links under `procRoot`; O_NONBLOCK
// and O_NOCTTY, though callers reopen only what they have identified.
base::Opened reopen(const std::string& procRoot, const UniqueFd& looked);

// A PID or a descriptor number as /proc names it: decimal, no sign, no
// leading zero, within int.
std::optional<int> numberOf(std::string_view name);

}  // namespace linkreport::netns::files

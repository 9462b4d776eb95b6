// SPDX-License-Identifier: MIT
// The file operations every part of discovery and entry shares: opening
// with errors as values, bounded reads, the one identification of a
// namespace, and the safe lookup of a mount point that others may change.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "netns/namespaces.h"

namespace linkreport::netns::files {

struct Opened {
    UniqueFd fd;
    int error = 0;
};

// openat with O_CLOEXEC; the errno on failure.
Opened openAt(int directory, const char* path, int flags);

// Errors that mean the process, the thread, the descriptor or the mount is
// gone (or a zombie, which has no namespaces left): ordinary data, not
// worth a mention.
bool vanished(int error);

// Running out of descriptors, for the process or the whole system.
bool outOfDescriptors(int error);

// Reads at most `limit` bytes; the error is 0 or an errno.
std::pair<std::string, int> readBounded(const UniqueFd& fd, std::size_t limit);

NamespaceId idOf(const struct stat& status);

// The id of the network namespace `fd` is open on: none when it is not one
// (NS_GET_NSTYPE), or fstat fails. Needs a descriptor opened for real, not
// O_PATH.
std::optional<NamespaceId> identify(const UniqueFd& fd);

// An O_PATH descriptor of the file at `path` (absolute) as the root
// `root` resolves it, or an errno. Symbolic links stay inside that root,
// magic links are refused and the last component is never followed, so
// whatever the path now names, nothing is opened for real; a path longer
// than PATH_MAX is resolved a piece at a time.
Opened lookUpInRoot(int root, std::string_view path);

// A descriptor opened for real on what `looked` (O_PATH) is, reopened
// through this thread's own descriptor links under `procRoot`; O_NONBLOCK
// and O_NOCTTY, though callers reopen only what they have identified.
Opened reopen(const std::string& procRoot, const UniqueFd& looked);

// A PID or a descriptor number as /proc names it: decimal, no sign, no
// leading zero, within int.
std::optional<int> numberOf(std::string_view name);

}  // namespace linkreport::netns::files

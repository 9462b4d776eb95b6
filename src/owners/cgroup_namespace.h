// SPDX-License-Identifier: MIT
// Cgroup paths as a cgroup namespace of its own reads them. There, the
// kernel writes every path of /proc/PID/cgroup and every cgroup mount's root
// in mountinfo relative to the namespace's root: "/../../kubepods/…" for a
// cgroup outside it. Such a path is made absolute against where the root
// is, which the initial cgroup namespace tells: this process's own cgroup
// file read from there, set against the same file read here.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace linkreport::owners {

// The inode of the initial cgroup namespace, fixed by the kernel
// (PROC_CGROUP_INIT_INO).
inline constexpr ino_t initialCgroupNamespace = 0xEFFFFFFBU;

// For each hierarchy (a cgroup line's controllers, "" for v2), the absolute
// path of this cgroup namespace's root.
using NamespaceRoots = std::map<std::string, std::string>;

// The roots from this process's cgroup file as read here (`own`) and as the
// initial namespace reads it (`initial`). A hierarchy is left out where the
// two lines do not agree: the initial path must end with the own one.
NamespaceRoots namespaceRoots(std::string_view own, std::string_view initial);

// `path`, relative to `root`, made absolute. The kernel writes a path's
// ".." components first and only there; any other, or more of them than
// `root` has components, gives none.
std::optional<std::string> resolvedAgainst(std::string_view root, std::string_view path);

// A cgroup file's text with the path of every line whose hierarchy has a
// root made absolute; other lines as they were, and a text not shaped as
// the kernel writes it as it was.
std::string absoluteCgroup(std::string_view text, const NamespaceRoots& roots);

}  // namespace linkreport::owners

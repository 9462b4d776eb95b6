// SPDX-License-Identifier: MIT
// This process's cgroup file as the initial cgroup namespace reads it. In
// a cgroup namespace of its own the kernel writes every cgroup path
// relative to that namespace's root; read from the initial one, the same
// file says where that root is.
#pragma once

#include <sys/types.h>

#include <string>

namespace linkreport::netns {

// The inode of the initial cgroup namespace, fixed by the kernel
// (PROC_CGROUP_INIT_INO).
inline constexpr ino_t initialCgroupNamespace = 0xEFFFFFFBU;

// PROC/self/cgroup as the initial cgroup namespace reads it, into `out`: 0,
// or the errno. The namespace is entered through the first process of PROC,
// in PID order, that is in it, on a thread of its own that ends with the
// reading. Needs CAP_SYS_ADMIN. ESRCH where no process is seen in it, or the
// error of those that could not be looked at. PROC ends in '/'.
int readInitialCgroupView(const std::string& proc, std::string& out);

}  // namespace linkreport::netns

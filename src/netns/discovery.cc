// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "netns/mounts.h"
#include "netns/namespace_census.h"
#include "netns/namespace_files.h"
#include "netns/namespaces.h"
#include "netns/process_walk.h"

namespace linkreport::netns {

namespace {

// PROC_PID_INIT_INO: the inode the kernel gives the initial PID namespace.
constexpr std::uint64_t initialPidNamespace = 4026531836;

// Whether this process's own /proc says it runs in a child PID namespace;
// NSpid cannot tell where /proc was mounted in that same namespace.
bool inChildPidNamespace(const std::string& procRoot) {
    for (const char* link : {"/thread-self/ns/pid", "/self/ns/pid"}) {
        struct stat status {};
        if (::stat((procRoot + link).c_str(), &status) == 0)
            return status.st_ino != initialPidNamespace;
    }
    return false;
}

Discovery finish(NamespaceCensus&& census, bool childPidNamespace) {
    Discovery discovery = std::move(census).finish();
    discovery.childPidNamespace = childPidNamespace;
    discovery.privileged = ::geteuid() == 0;
    if (childPidNamespace || discovery.error != 0) discovery.allProcessesSeen = false;
    return discovery;
}

}  // namespace

Discovery discoverNamespaces(const ProcPaths& paths, const ProcessVisitor& visit,
                             const NamespaceListener& found) {
    NamespaceCensus census(found);
    // Found first, and without /proc where a socket may say: whatever /proc
    // shows, the namespace this process is in is known as its own.
    {
        const auto current = openCurrentNamespace(paths);
        const auto* fd = std::get_if<UniqueFd>(&current);
        census.setCurrent(fd != nullptr ? files::networkNamespaceOf(*fd) : std::nullopt);
    }

    struct statfs status {};
    if (::statfs(paths.procRoot.c_str(), &status) != 0) {
        census.fail(errno);
        return finish(std::move(census), false);
    }
    // An empty directory, or a tmpfs mounted over /proc, is no /proc at all.
    if (paths.requireProcfs && status.f_type != PROC_SUPER_MAGIC) {
        census.fail(ENOENT);
        return finish(std::move(census), false);
    }
    const bool child = inChildPidNamespace(paths.procRoot);
    MountNamespaces mounts(paths.procRoot, census);
    walkProcesses(paths.procRoot, census, mounts, visit);
    return finish(std::move(census), child);
}

}  // namespace linkreport::netns

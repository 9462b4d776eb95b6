// SPDX-License-Identifier: MIT
#include <sys/vfs.h>

#include <linux/magic.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <variant>

#include "netns/files.h"
#include "netns/mounts.h"
#include "netns/namespace_census.h"
#include "netns/namespaces.h"
#include "netns/process_walk.h"

namespace linkreport::netns {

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
        return std::move(census).finish();
    }
    // An empty directory, or a tmpfs mounted over /proc, is no /proc at all.
    if (paths.requireProcfs && status.f_type != PROC_SUPER_MAGIC) {
        census.fail(ENOENT);
        return std::move(census).finish();
    }
    MountNamespaces mounts(paths.procRoot, census);
    walkProcesses(paths.procRoot, census, mounts, visit);
    return std::move(census).finish();
}

}  // namespace linkreport::netns

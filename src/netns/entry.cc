// SPDX-License-Identifier: MIT
// Opening a namespace again, long after it was found: each source is checked
// to lead to it still, since a PID, a descriptor number or a path may be reused.

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <linux/sockios.h>

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

#include "netns/namespace_files.h"
#include "netns/namespaces.h"

namespace linkreport::netns {

namespace {

// A namespace link in /proc (ns/net of a process or a thread) leads only
// to a namespace, so it is opened for real at once.
base::Opened openLink(const std::string& path) {
    return base::openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

// A descriptor or a mount point may lead anywhere by now: it is looked at
// O_PATH, and opened for real only once it is the namespace.
base::Opened openChecked(const std::string& procRoot, base::Opened looked, const NamespaceId& id) {
    if (!looked.fd) {
        return looked;
    }
    // Whatever it now is, its file system is not asked (a FUSE daemon may
    // never answer).
    const auto seen = files::cachedIdAt(looked.fd.get(), "", false);
    if (const int* error = std::get_if<int>(&seen)) {
        return {UniqueFd(), *error};
    }
    if (!(std::get<NamespaceId>(seen) == id)) {
        return {UniqueFd(), ENOENT};
    }
    return files::reopen(procRoot, looked.fd);
}

// What discovery held from the socket's first checked copy on; a socket of
// another process is never copied into this one.
base::Opened openHeld(const NamespaceSource& source) {
    if (!source.held || !*source.held) return {UniqueFd(), ENOENT};
    UniqueFd copy(::fcntl(source.held->get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return {UniqueFd(), errno};
    return {std::move(copy), 0};
}

base::Opened openSource(const NamespaceSource& source, const NamespaceId& id,
                        const std::string& procRoot) {
    const std::string process = procRoot + "/" + std::to_string(source.pid);
    switch (source.kind) {
        case NamespaceSource::Kind::process:
            return openLink(process + "/ns/net");
        case NamespaceSource::Kind::thread:
            return openLink(process + "/task/" + std::to_string(source.number) + "/ns/net");
        case NamespaceSource::Kind::socket:
            return openHeld(source);
        case NamespaceSource::Kind::descriptor:
            return openChecked(
                procRoot,
                base::openAt(AT_FDCWD, (process + "/fd/" + std::to_string(source.number)).c_str(),
                             O_PATH),
                id);
        case NamespaceSource::Kind::mount: {
            if (!source.rootOf) {
                return openChecked(procRoot, files::lookUpInRoot(AT_FDCWD, source.path), id);
            }
            const std::string root = procRoot + "/" + std::to_string(*source.rootOf) + "/root";
            const base::Opened rootFd = base::openAt(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY);
            if (!rootFd.fd) {
                return {UniqueFd(), rootFd.error};
            }
            return openChecked(procRoot, files::lookUpInRoot(rootFd.fd.get(), source.path), id);
        }
    }
    return {UniqueFd(), EINVAL};
}

}  // namespace

void releaseHeldNamespaces(Discovery& discovery) {
    for (NetworkNamespace& space : discovery.namespaces) {
        for (NamespaceSource& source : space.sources)
            source.held.reset();
    }
}

std::variant<UniqueFd, int> NamespaceOpener::open(const NetworkNamespace& space) {
    if (space.sources.empty() || !space.id) {
        return space.openError != 0 ? space.openError : ENOENT;
    }
    int error = ENOENT;
    for (const NamespaceSource& source : space.sources) {
        if (source.kind == NamespaceSource::Kind::mount && !source.rootOf &&
            files::inTrustedDirectory(trusted_, source.path)) {
            // O_NONBLOCK and O_NOCTTY, for whatever the owner left under a
            // mount that has gone.
            base::Opened direct = base::openAt(AT_FDCWD, source.path.c_str(),
                                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            if (direct.fd && files::isNamespace(direct.fd, *space.id)) {
                return std::move(direct.fd);
            }
        }
        base::Opened opened = openSource(source, *space.id, paths_.procRoot);
        if (!opened.fd) {
            error = files::vanished(opened.error) ? ENOENT : opened.error;
            continue;
        }
        // What openChecked reopened was identified before it was opened,
        // and the reopened descriptor is of that same file.
        const bool checked = source.kind == NamespaceSource::Kind::descriptor ||
                             source.kind == NamespaceSource::Kind::mount;
        if (checked || files::isNamespace(opened.fd, *space.id)) {
            return std::move(opened.fd);
        }
        error = ENOENT;
    }
    return error;
}

std::variant<UniqueFd, int> openCurrentNamespace(const ProcPaths& paths) {
    // The socket is made in the calling thread's namespace, and asking it
    // needs CAP_NET_ADMIN there, not a /proc of the right PID namespace.
    {
        const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (socket) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is variadic.
            UniqueFd space(::ioctl(socket.get(), SIOCGSKNS));
            if (space && files::networkNamespaceOf(space)) {
                return space;
            }
        }
    }
    base::Opened opened = openLink(paths.procRoot + "/thread-self/ns/net");
    if (!opened.fd) {
        return opened.error;
    }
    if (!files::networkNamespaceOf(opened.fd)) {
        return ENOENT;
    }
    return std::move(opened.fd);
}

int enterNamespace(const UniqueFd& space) {
    return ::setns(space.get(), CLONE_NEWNET) == 0 ? 0 : errno;
}

}  // namespace linkreport::netns

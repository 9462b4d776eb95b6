// SPDX-License-Identifier: MIT
// Discovery reads /proc as it is at one moment that does not exist: every
// process can exit, and every PID be reused, between two reads. What keeps
// the result honest is that a namespace is identified only through a
// descriptor this process holds open (fstat of the open nsfs file), never
// through a name read earlier.

#include "netns/namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace linkreport::netns {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        UniqueFd old(std::exchange(fd_, std::exchange(other.fd_, -1)));
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::uint64_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An infinite hard limit is refused for descriptors (it exceeds
        // fs.nr_open); the soft limit then stays where it was.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur;
}

namespace {

// Errors that mean the process is gone (or a zombie, which has no
// namespaces left): ordinary, and not worth a mention.
bool vanished(int error) {
    return error == ENOENT || error == ESRCH;
}

struct Opened {
    UniqueFd fd;
    int error = 0;
};

Opened openAt(int directory, const std::string& path, int flags) {
    const int fd = ::openat(directory, path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return {UniqueFd(), errno};
    }
    return {UniqueFd(fd), 0};
}

std::optional<NamespaceId> identify(const UniqueFd& fd) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return std::nullopt;
    }
    return NamespaceId{static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino)};
}

// Reads at most `limit` bytes; the error is 0 or an errno.
std::pair<std::string, int> readAll(const UniqueFd& fd, std::size_t limit) {
    std::string text;
    std::array<char, 4096> buffer{};
    while (text.size() < limit) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {std::move(text), errno};
        }
        if (got == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return {std::move(text), 0};
}

// A PID directory's name: decimal, no leading zero, within pid_t.
std::optional<pid_t> pidOf(std::string_view name) {
    if (name.empty() || name.front() < '1' || name.front() > '9') {
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return pid;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Directories whose entries nobody but root and this process's own user can
// add, rename or remove: the directory and every one on the way to it from
// "/" is owned by one of them and writable by nobody else, so nobody else
// can put a link or another file on the path either. An entry of such a
// directory that mountinfo names as a mount point is the mounted namespace
// or the file its owner left under it, and may be opened for real at once.
class TrustedDirectories {
public:
    // An O_PATH descriptor of `directory` (absolute) when it is trusted;
    // -1 otherwise. Each directory is walked once.
    int find(const std::string& directory) {
        auto known = known_.find(directory);
        if (known == known_.end()) {
            known = known_.emplace(directory, walk(directory)).first;
        }
        return known->second.get();
    }

private:
    static bool trusted(const UniqueFd& directory) {
        struct stat status {};
        if (!directory || ::fstat(directory.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return false;
        }
        const bool owner = status.st_uid == 0 || status.st_uid == ::geteuid();
        return owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    static UniqueFd walk(std::string_view directory) {
        UniqueFd current = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY).fd;
        if (!trusted(current)) {
            return UniqueFd();
        }
        while (!directory.empty()) {
            const std::size_t slash = directory.find('/');
            const std::string_view name = directory.substr(0, slash);
            directory.remove_prefix(slash == std::string_view::npos ? directory.size() : slash + 1);
            if (name.empty()) {
                continue;
            }
            if (name == "." || name == "..") {
                return UniqueFd();
            }
            current =
                openAt(current.get(), std::string(name), O_PATH | O_DIRECTORY | O_NOFOLLOW).fd;
            if (!trusted(current)) {
                return UniqueFd();
            }
        }
        return current;
    }

    std::map<std::string, UniqueFd> known_;
};

// The kernel keeps a command name to 15 bytes; a longer file is not the
// kernel's, and reading stops well before it could cost anything.
constexpr std::size_t commLimit = 256;

class Census {
public:
    void addOwn(UniqueFd fd) {
        const auto id = identify(fd);
        if (!id) {
            return;
        }
        nsfsDevice_ = id->device;
        NetworkNamespace& entry = at(*id, fd);
        entry.current = true;
    }

    void addProcesses(const std::string& procRoot) {
        const int fd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(fd));
        if (!directory) {
            ::close(fd);
            return;
        }
        while (const dirent* item = ::readdir(directory.get())) {
            if (const auto pid = pidOf(item->d_name)) {
                addProcess(::dirfd(directory.get()), *pid);
            }
        }
    }

    void addMounts(const std::string& mountinfo) {
        const Opened file = openAt(AT_FDCWD, mountinfo, O_RDONLY);
        if (!file.fd) {
            return;
        }
        // mountinfo is a few hundred bytes a mount; this allows for a
        // hundred thousand of them. What a failed or cut-off read leaves is
        // still used: the kernel hands out whole lines, and a line cut
        // short loses its trailing fields before its mount point, so it
        // fails to parse rather than name a wrong path.
        const std::string text = readAll(file.fd, std::size_t{64} << 20U).first;
        for (const NamespaceMount& mount : parseMountinfo(text)) {
            addMount(mount);
        }
    }

    Discovery finish() && {
        Discovery result;
        result.uninspectedProcesses = uninspected_;
        result.uninspectedError = uninspectedError_;
        result.namespaces.reserve(byId_.size());
        for (auto& [id, entry] : byId_) {
            std::sort(entry.mountPaths.begin(), entry.mountPaths.end());
            entry.mountPaths.erase(std::unique(entry.mountPaths.begin(), entry.mountPaths.end()),
                                   entry.mountPaths.end());
            result.namespaces.push_back(std::move(entry));
        }
        std::sort(result.namespaces.begin(), result.namespaces.end(),
                  [](const NetworkNamespace& a, const NetworkNamespace& b) {
                      if (a.current != b.current) {
                          return a.current;
                      }
                      return std::pair(a.id.inode, a.id.device) <
                             std::pair(b.id.inode, b.id.device);
                  });
        return result;
    }

private:
    // The entry for `id`; it takes `pin` as its handle if it has none yet,
    // and otherwise leaves `pin` to be closed by the caller.
    NetworkNamespace& at(const NamespaceId& id, UniqueFd& pin) {
        NetworkNamespace& entry = byId_[id];
        entry.id = id;
        if (!entry.handle) {
            entry.handle = std::move(pin);
        }
        return entry;
    }

    void countUninspected(int error) {
        if (uninspected_++ == 0) {
            uninspectedError_ = error;
        }
    }

    void addProcess(int procDirectory, pid_t pid) {
        // An open /proc/PID directory stays with the process it was opened
        // for: once that process is gone, reads through it fail rather than
        // reach a new process that was given the same PID. So the namespace
        // and the name below are of one process.
        const Opened directory = openAt(procDirectory, std::to_string(pid), O_RDONLY | O_DIRECTORY);
        if (!directory.fd) {
            if (!vanished(directory.error)) {
                countUninspected(directory.error);
            }
            return;
        }
        // The namespace is opened before anything else is read, so that the
        // descriptor pins it whatever the process does next.
        Opened pin = openAt(directory.fd.get(), "ns/net", O_RDONLY);
        if (!pin.fd) {
            if (!vanished(pin.error)) {
                countUninspected(pin.error);
            }
            return;
        }
        const auto id = identify(pin.fd);
        if (!id) {
            countUninspected(errno);
            return;
        }
        const Opened commFile = openAt(directory.fd.get(), "comm", O_RDONLY);
        auto [comm, error] = commFile.fd ? readAll(commFile.fd, commLimit)
                                         : std::pair(std::string(), commFile.error);
        if (error != 0) {
            if (!vanished(error)) {
                countUninspected(error);
            }
            return;
        }
        if (comm.ends_with('\n')) {
            comm.pop_back();
        }
        NetworkNamespace& entry = at(*id, pin.fd);
        ++entry.processCount;
        auto& lowest = entry.lowestProcesses;
        const auto place = std::find_if(lowest.begin(), lowest.end(),
                                        [pid](const ProcessEntry& p) { return pid < p.pid; });
        lowest.insert(place, ProcessEntry{pid, std::move(comm)});
        if (lowest.size() > 3) {
            lowest.pop_back();
        }
    }

    void addMount(const NamespaceMount& mount) {
        if (!nsfsDevice_) {
            return;
        }
        const auto isMounted = [&](const std::optional<NamespaceId>& id) {
            return id && id->inode == mount.inode && id->device == *nsfsDevice_;
        };
        // parseMountinfo only gives absolute paths.
        const std::size_t slash = mount.path.rfind('/');
        const int directory = trusted_.find(mount.path.substr(0, slash));
        const std::string name = mount.path.substr(slash + 1);

        const auto known = byId_.find(NamespaceId{*nsfsDevice_, mount.inode});
        if (known != byId_.end() && known->second.handle) {
            // A namespace already held is only looked at, which opens
            // nothing.
            struct stat status {};
            const int looked =
                directory >= 0
                    ? ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW)
                    : ::fstatat(AT_FDCWD, mount.path.c_str(), &status, AT_SYMLINK_NOFOLLOW);
            if (looked == 0 && isMounted(NamespaceId{static_cast<std::uint64_t>(status.st_dev),
                                                     static_cast<std::uint64_t>(status.st_ino)})) {
                known->second.mountPaths.push_back(mount.path);
            }
            return;
        }

        UniqueFd pin;
        if (directory >= 0) {
            // Nobody else can have put anything there, but the mount may
            // have gone since the line was written: O_NONBLOCK and
            // O_NOCTTY keep whatever was left under it from blocking or
            // becoming the terminal before it is found not to be the
            // namespace.
            pin = openAt(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY).fd;
            if (!pin || !isMounted(identify(pin))) {
                return;
            }
        } else {
            // Elsewhere the mount point may have been replaced by a FIFO, a
            // device or a symbolic link since the line was written. O_PATH
            // opens nothing, so none of them can block, act or redirect
            // here; only once the file is known to be the namespace is it
            // opened for real, through the descriptor already held.
            const Opened path = openAt(AT_FDCWD, mount.path, O_PATH | O_NOFOLLOW);
            if (!path.fd || !isMounted(identify(path.fd))) {
                return;
            }
            if (!ownDescriptors_) {
                ownDescriptors_ = openAt(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY).fd;
            }
            pin = openAt(ownDescriptors_.get(), std::to_string(path.fd.get()), O_RDONLY).fd;
            if (!pin) {
                return;
            }
        }
        at(NamespaceId{*nsfsDevice_, mount.inode}, pin).mountPaths.push_back(mount.path);
    }

    std::map<NamespaceId, NetworkNamespace> byId_;
    std::optional<std::uint64_t> nsfsDevice_;
    TrustedDirectories trusted_;
    // /proc/self/fd, opened for the first mount that needs it: reopening
    // through it spares each mount the walk through /proc/self.
    UniqueFd ownDescriptors_;
    std::size_t uninspected_ = 0;
    int uninspectedError_ = 0;
};

}  // namespace

Discovery discoverNamespaces(const ProcPaths& paths) {
    raiseDescriptorLimit();
    Census census;
    census.addOwn(openAt(AT_FDCWD, paths.ownNamespace, O_RDONLY).fd);
    census.addProcesses(paths.procRoot);
    census.addMounts(paths.mountinfo);
    return std::move(census).finish();
}

std::variant<HomeNamespace, int> HomeNamespace::open() {
    Opened home = openAt(AT_FDCWD, ProcPaths{}.ownNamespace, O_RDONLY);
    if (!home.fd) {
        return -home.error;
    }
    const auto id = identify(home.fd);
    return HomeNamespace(std::move(home.fd), id);
}

namespace {

// Returns to the home namespace when it goes, however `work` ends.
class WayHome {
public:
    explicit WayHome(const UniqueFd& home) : home_(home) {}
    WayHome(const WayHome&) = delete;
    WayHome& operator=(const WayHome&) = delete;
    ~WayHome() {
        // setns on a namespace descriptor this process entered from fails
        // only for want of memory, which may pass, or for a descriptor that
        // is not a namespace one may enter, which will not. After that
        // every socket opened and every line written would speak of the
        // wrong namespace, and nothing the caller could do would set it
        // right: the process ends here. abort, not exit, so that no atexit
        // handler or stdio flush runs in the wrong namespace either.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (::setns(home_.get(), CLONE_NEWNET) == 0) {
                return;
            }
            if (errno != ENOMEM) {
                break;
            }
            ::usleep(10000);
        }
        // Silently, like every other failure of the report: nothing goes
        // to standard error.
        std::abort();
    }

private:
    const UniqueFd& home_;
};

}  // namespace

int HomeNamespace::runInside(const UniqueFd& target, const std::function<void()>& work) const {
    const auto targetId = identify(target);
    if (targetId && targetId == id_) {
        work();
        return 0;
    }
    if (::setns(target.get(), CLONE_NEWNET) != 0) {
        return -errno;
    }
    const WayHome wayHome(home_);
    work();
    return 0;
}

}  // namespace linkreport::netns

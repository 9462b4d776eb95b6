// SPDX-License-Identifier: MIT
// Network namespace discovery and entry: every network namespace of the
// machine that this process can see, found through each process's and each
// thread's /proc/PID/ns/net, the namespace descriptors processes hold open,
// and the nsfs bind mounts of every mount namespace in use. Discovery holds
// no descriptor of a namespace once it returns but those that only a socket
// showed, which it holds from its first checked copy on: every other is
// opened again, and checked to be the one found, when it is read. Knows
// /proc and setns, and nothing of links or of the report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/mountinfo.h"
#include "base/unique_fd.h"

namespace linkreport::netns {

using base::UniqueFd;

// A namespace is named by the device and inode of its nsfs file; the inode
// is the number that readlink /proc/PID/ns/net shows.
struct NamespaceId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // NOLINTNEXTLINE(modernize-use-nullptr): see .clang-tidy
    friend auto operator<=>(const NamespaceId&, const NamespaceId&) = default;
};

struct ProcessEntry {
    pid_t pid = 0;
    // /proc/PID/comm less its newline, as the kernel gave it (unescaped).
    std::string comm{};

    friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// A mount point where a namespace is bind-mounted.
struct MountPath {
    // Unescaped, as the mount namespace it was seen in resolves it.
    std::string path{};
    // A process of the mount namespace it was seen in, when that is not
    // this process's own; the header then says whose.
    std::optional<pid_t> mountNamespaceOf{};

    // NOLINTNEXTLINE(modernize-use-nullptr): see .clang-tidy
    friend auto operator<=>(const MountPath&, const MountPath&) = default;
};

// One way to open a namespace again. Each is checked, once opened, to be
// the namespace it was found as.
struct NamespaceSource {
    enum class Kind {
        process,     // /proc/PID/ns/net
        thread,      // /proc/PID/task/TID/ns/net
        descriptor,  // /proc/PID/fd/FD
        mount,       // PATH, resolved in the root of `pid` when it is set
        socket,      // the namespace socket FD of PID named once copied, held
    };
    Kind kind = Kind::process;
    pid_t pid = 0;
    // The TID or the FD; unused for the others.
    int number = 0;
    std::string path{};
    // For a mount seen in this process's own mount namespace: none.
    std::optional<pid_t> rootOf{};
    // For a socket, the namespace itself, where this source was the first
    // to show it: a socket is never copied again to reach it.
    std::shared_ptr<const UniqueFd> held{};

    friend bool operator==(const NamespaceSource&, const NamespaceSource&) = default;
};

struct NetworkNamespace {
    // None only for the current namespace when nothing could tell its
    // inode (no /proc, and no right to ask a socket for it).
    std::optional<NamespaceId> id{};
    // The namespace this process runs in.
    bool current = false;
    // Every mount point where the namespace is bind-mounted, in byte order
    // of (path, mount namespace), without duplicates.
    std::vector<MountPath> mountPaths{};
    // The (up to) three lowest PIDs living in it, ascending.
    std::vector<ProcessEntry> lowestProcesses{};
    // Every process found in it (a process counts once, whether through
    // its own namespace, a thread's or a descriptor).
    std::size_t processCount = 0;
    // A few ways to open it again, most durable first (a mount before a
    // process). Empty for the current namespace, which is never entered.
    std::vector<NamespaceSource> sources{};
    // Found only by a mount that could not be opened (a 0700 directory,
    // say): the errno. The namespace is then listed, and never entered.
    int openError = 0;
};

// What discovery could not look at. Each reason (an errno) is counted
// apart.
struct Uninspected {
    // Processes whose network namespace could not be read (EACCES for
    // processes of other users, say).
    std::map<int, std::size_t> processes{};
    // Processes whose threads or descriptors could not be scanned, though
    // their own namespace was read.
    std::map<int, std::size_t> scans{};
    // Mount namespaces whose mountinfo could not be read, and nsfs mounts
    // that could not be looked at for a reason other than the one its
    // namespace's openError already shows.
    std::map<int, std::size_t> mounts{};
    // Sockets that could not be copied from their process, or asked for
    // their namespace, or whose namespace found no room to be held
    // (EMFILE).
    std::map<int, std::size_t> sockets{};
    // Mount tables read only in part, or not at all, once the read budget
    // of all mount tables together (base::mountTableBudget) was spent.
    std::size_t mountTablesPastBudget = 0;

    bool empty() const {
        return processes.empty() && scans.empty() && mounts.empty() && sockets.empty() &&
               mountTablesPastBudget == 0;
    }
};

// Called once for each process whose network namespace was read, with an
// open O_PATH descriptor of its /proc/PID directory (valid only during the
// call) and the namespace it is in: for a caller that reads more of each
// process (its cgroup, say) without a second walk of /proc.
using ProcessVisitor = std::function<void(int procDirectory, pid_t pid, const NamespaceId& space)>;

// Called for each namespace other than the current one when it is first
// found with a source that could open it (the first of its mounts that
// could be looked at, or a process, thread or descriptor), with what is
// known of it then: for a caller that reads namespaces while discovery
// goes on. Called on the discovering thread, at most once a namespace.
using NamespaceListener = std::function<void(const NetworkNamespace& space)>;

struct Discovery {
    // The current namespace first, always there, then every other in
    // ascending inode order.
    std::vector<NetworkNamespace> namespaces{};
    Uninspected uninspected{};
    // Whether every process was seen: none that could not be inspected, no
    // discovery failure, no child PID namespace. Where not, a namespace with
    // no process counted may still have some.
    bool allProcessesSeen = true;
    // This process runs in a PID namespace other than the initial one, so
    // the processes of the others are not in its /proc.
    bool childPidNamespace = false;
    // This process runs as root: where it does not, a namespace or process
    // it was denied may be one that root would see.
    bool privileged = true;
    // Set when discovery itself failed (/proc not mounted or not procfs,
    // mountinfo unreadable, no descriptor left): the errno. What was found
    // before is kept, and the current namespace is always listed.
    int error = 0;
};

// Where discovery reads; tests point these at a tree of their own.
struct ProcPaths {
    std::string procRoot = "/proc";
    // Whether procRoot must be a procfs to be read; a test's tree is not.
    bool requireProcfs = true;
};

// A process that exits, or a mount that goes, while it is read is ordinary
// data: it is skipped, never an error. Descriptors are opened and closed as
// the walk goes, so the number open at once does not grow with the number
// of processes or namespaces. Throws nothing but std::bad_alloc.
Discovery discoverNamespaces(const ProcPaths& paths = {}, const ProcessVisitor& visit = {},
                             const NamespaceListener& found = {});

// Closes the namespaces that `discovery` holds (those only a socket showed),
// once nothing will open them again.
void releaseHeldNamespaces(Discovery& discovery);

// Opens namespaces found earlier. It remembers which directories of this
// process's own mount namespace nobody but root and this process's user can
// change, and opens a mount point in one of them at once, where elsewhere it
// is looked at first and opened through /proc.
class NamespaceOpener {
public:
    explicit NamespaceOpener(ProcPaths paths = {}) : paths_(std::move(paths)) {}
    // Opens `space` through the first of its sources that still leads to it
    // (checked with NS_GET_NSTYPE and fstat); the last source's errno when
    // none does, or its openError. ENOENT when it has gone.
    std::variant<UniqueFd, int> open(const NetworkNamespace& space);

private:
    ProcPaths paths_;
    std::map<std::string, bool> trusted_;
};

// The namespace the calling thread is in, asked of a socket (SIOCGSKNS)
// where this process may, else through /proc/thread-self/ns/net: an errno
// when neither serves.
std::variant<UniqueFd, int> openCurrentNamespace(const ProcPaths& paths = {});

// setns(CLONE_NEWNET) for the calling thread only: 0 or an errno. The
// network namespace is per thread, so a thread that enters and never comes
// back leaves every other thread of the process where it was.
int enterNamespace(const UniqueFd& space);

// One nsfs network-namespace mount of a mountinfo text.
struct NamespaceMount {
    std::uint64_t inode = 0;
    // The mount point, with mountinfo's octal escapes (\040 and the like)
    // undone.
    std::string path{};
    // The nsfs device (MAJOR:MINOR), as stat gives it: with the inode, the
    // namespace's id even where the mount point cannot be opened.
    std::uint64_t device = 0;

    friend bool operator==(const NamespaceMount&, const NamespaceMount&) = default;
};

// The mount of one mountinfo line, if it is of file-system type nsfs with
// a root of "net:[INODE]".
std::optional<NamespaceMount> namespaceMountOf(const base::MountinfoFields& fields);

// The mounts of file-system type nsfs whose root is "net:[INODE]", in the
// order of the text. Malformed lines are skipped.
std::vector<NamespaceMount> parseMountinfo(std::string_view text);

}  // namespace linkreport::netns

// SPDX-License-Identifier: MIT
// Whose a runtime's cgroup is. A runtime's cgroup is root's only where
// every directory above its own, from the hierarchy's root down, belongs to
// uid 0 and none is a user@UID.service, the subtree systemd delegates to a
// user: anything below those, a user can create and name as it likes. The
// runtime's own directory may belong to anyone, since unprivileged LXC
// chowns its container's.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mountinfo.h"
#include "owners/cgroup_namespace.h"
#include "owners/parse.h"

namespace linkreport::owners {

struct CgroupVerdict {
    // The user whose subtree or directory it is in; none for root's.
    std::optional<uid_t> user{};
    // Why ownership could not be verified (an errno); 0 when it was.
    int verifyError = 0;

    friend auto operator<=>(const CgroupVerdict&, const CgroupVerdict&) = default;
};

// The verdict over all the places of one owner: a user's in any, it is the
// user's; else unverified in any, it is unverified.
CgroupVerdict combined(const CgroupVerdict& left, const CgroupVerdict& right);

// The user of a "user@UID.service" component.
std::optional<uid_t> delegatedUser(std::string_view component);

// One cgroup file system mounted, from a mountinfo line.
struct CgroupMount {
    // The directory of the hierarchy it shows, "/" for its root.
    std::string root{};
    std::string mountPoint{};
    // The file system's device, which the mount point must show.
    dev_t device = 0;
    bool unified = false;
    // The super options: the controllers of a v1 hierarchy and its name=.
    std::vector<std::string> options{};

    friend bool operator==(const CgroupMount&, const CgroupMount&) = default;
};

// The cgroup and cgroup2 mounts of a mountinfo text.
std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo);

// Whether `mount` shows all of `hierarchy` ("" for v2, else the controllers
// of a cgroup line) from its root. Its root is read relative to
// `namespaceRoot`, where this process's cgroup namespace is rooted in the
// hierarchy.
bool showsHierarchy(const CgroupMount& mount, std::string_view hierarchy,
                    std::string_view namespaceRoot = "/");

// Verifies places where PROC/self/mountinfo tells each hierarchy is
// mounted, through PROC/self/root. A hierarchy not mounted there is looked
// for in the mount namespaces of the other processes of PROC, in PID order,
// each through its root; only those of processes in this process's user
// namespace count, since only root can have changed their mounts. Each place
// is looked at once, and each mount namespace at most once per root it is
// seen from. PROC ends in '/'.
//
// In a cgroup namespace of its own, where PROC/self/ns/cgroup is not the
// initial one, cgroup files are made absolute before they are parsed: the
// host's hierarchy is then found where a pod mounts the host's root, or
// through the host's processes. `initialView` is this process's cgroup file
// as the initial namespace reads it, asked only there: 0 or the errno, and
// ESRCH where none is given.
class CgroupTrust {
public:
    explicit CgroupTrust(std::string proc, std::function<int(std::string&)> initialView = {})
        : proc_(std::move(proc)), initialView_(std::move(initialView)) {}

    // `text`, a /proc/PID/cgroup of this process's reading, with its paths
    // absolute; as it was in the initial cgroup namespace.
    void makeAbsolute(std::string& text);

    CgroupVerdict verdictOf(const CgroupPlace& place);

private:
    struct MountTable {
        // Where its mount points are looked at from: ROOT or PROC/PID/root.
        std::string prefix{};
        std::vector<CgroupMount> mounts{};
        int error = 0;
    };
    using NamespaceId = std::pair<dev_t, ino_t>;
    void readNamespace();
    void readMountTables();
    // Adds the table of the next process of a mount namespace not yet read;
    // false when there is none.
    bool readNextTable();

    std::string proc_;
    std::function<int(std::string&)> initialView_;
    bool namespaceRead_ = false;
    bool read_ = false;
    // Whether this process's cgroup namespace is not the initial one.
    bool ownNamespace_ = false;
    // There, where each hierarchy's root is, and why one with none cannot
    // be verified.
    NamespaceRoots roots_;
    int namespaceError_ = 0;
    std::vector<MountTable> tables_;
    std::optional<NamespaceId> userNamespace_;
    // The mount namespaces read, each with the root it was read from: a
    // mountinfo lists only the mounts below its process's root, and a
    // kernel thread's, in the initial root file system, lists none.
    using View = std::pair<NamespaceId, NamespaceId>;
    std::set<View> views_;
    std::optional<std::vector<pid_t>> processes_;
    std::size_t nextProcess_ = 0;
    // What may still be read of all mount tables together.
    std::size_t budget_ = base::mountTableBudget;
    std::map<CgroupPlace, CgroupVerdict> known_;
};

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// The directories are walked down from the hierarchy's mount point by
// descriptor, each opened without following a symbolic link, so a rename
// or a link planted on the way cannot lead the walk elsewhere.

#include "owners/cgroup_trust.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_reads.h"
#include "base/mountinfo.h"
#include "base/unique_fd.h"
#include "owners/parse.h"
#include "owners/untrusted_files.h"

namespace linkreport::owners {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

std::optional<CgroupMount> cgroupMountOf(const base::MountinfoFields& fields) {
    if (fields.type != "cgroup" && fields.type != "cgroup2") {
        return std::nullopt;
    }
    auto root = base::unescapedMountField(fields.root);
    auto mountPoint = base::mountPointPath(fields.mountPoint);
    const auto device = base::mountDevice(fields.device);
    if (!root || !mountPoint || !device) {
        return std::nullopt;
    }
    CgroupMount mount{std::move(*root),
                      std::move(*mountPoint),
                      static_cast<dev_t>(*device),
                      fields.type == "cgroup2",
                      {}};
    for (const std::string_view option : split(fields.superOptions, ',')) {
        mount.options.emplace_back(option);
    }
    return mount;
}

// The cgroup mounts of the mountinfo at `path`, read within `budget`: 0 or
// the errno (EFBIG past the budget, with what was read before it kept).
int readCgroupMounts(const std::string& path, std::size_t& budget,
                     std::vector<CgroupMount>& mounts) {
    const base::Opened opened =
        base::openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!opened.fd) return opened.error;
    struct stat status {};
    if (::fstat(opened.fd.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return EINVAL;
    return base::readMountinfo(opened.fd, budget, [&mounts](const base::MountinfoFields& line) {
        if (auto mount = cgroupMountOf(line)) mounts.push_back(std::move(*mount));
    });
}

bool holds(const std::vector<std::string>& options, std::string_view option) {
    return std::find(options.begin(), options.end(), option) != options.end();
}

// Opened for real, not O_PATH, so that an ACL can be read through them.
constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The kernel's number for the root directory of every cgroup file system.
constexpr ino_t hierarchyRootInode = 1;

// Whether `fd`, opened at a mount point, is the root of the file system
// mounted there: a mount hidden by a later one over it leads elsewhere,
// perhaps into a cgroup a container made.
bool isMountRoot(int fd, dev_t device) {
    struct stat status {};
    struct statfs system {};
    if (::fstat(fd, &status) != 0 || status.st_dev != device || ::fstatfs(fd, &system) != 0) {
        return false;
    }
    const bool cgroupSystem =
        system.f_type == CGROUP_SUPER_MAGIC || system.f_type == CGROUP2_SUPER_MAGIC;
    return !cgroupSystem || status.st_ino == hierarchyRootInode;
}

// The first directory of `components` beneath `current` that is not
// root's: the user who made it, in a subtree delegated to someone.
std::optional<uid_t> firstUserBelow(base::UniqueFd current,
                                    const std::vector<std::string_view>& components) {
    for (const std::string_view component : components) {
        if (component == "..") {
            return std::nullopt;
        }
        current = base::UniqueFd(
            ::openat(current.get(), std::string(component).c_str(), directoryFlags | O_NOFOLLOW));
        struct stat status {};
        if (!current || ::fstat(current.get(), &status) != 0) {
            return std::nullopt;
        }
        if (status.st_uid != 0) {
            return status.st_uid;
        }
    }
    return std::nullopt;
}

// The verdict on the directories above the last of `directory`, walked
// down from the hierarchy's root at `mountPoint`; none where the mount
// point is not that root. A directory that a user, a group or an ACL other
// than root's may write is delegated: whatever is below it is the user's,
// the one who made it where that is known, and then `delegated` is set.
std::optional<CgroupVerdict> walk(const std::string& mountPoint, dev_t device,
                                  std::string_view directory, bool& delegated) {
    base::UniqueFd current(::open(mountPoint.c_str(), directoryFlags));
    if (!current || !isMountRoot(current.get(), device)) {
        return std::nullopt;
    }
    const std::vector<std::string_view> components = pathComponents(directory);
    // The runtime's own directory, the last, is not looked at.
    for (std::size_t i = 0; i < components.size(); ++i) {
        struct stat status {};
        if (::fstat(current.get(), &status) != 0) {
            return CgroupVerdict{std::nullopt, errno};
        }
        if (const std::optional<uid_t> writer = writerOtherThanRoot(current.get(), status)) {
            uid_t user = *writer;
            delegated = status.st_uid == 0;
            if (delegated) {
                const std::vector<std::string_view> below(
                    components.begin() + static_cast<std::ptrdiff_t>(i), components.end());
                user = firstUserBelow(std::move(current), below).value_or(user);
            }
            CgroupVerdict verdict;
            verdict.user = user;
            return verdict;
        }
        if (i + 1 == components.size()) {
            break;
        }
        if (const auto user = delegatedUser(components[i])) {
            return CgroupVerdict{user, 0};
        }
        if (components[i] == "..") {
            return CgroupVerdict{std::nullopt, ENOENT};
        }
        const std::string name(components[i]);
        base::UniqueFd next(::openat(current.get(), name.c_str(), directoryFlags | O_NOFOLLOW));
        if (!next) {
            return CgroupVerdict{std::nullopt, errno};
        }
        current = std::move(next);
    }
    return CgroupVerdict{};
}

// The directories above the last of `directory`, which are all a walk looks
// at: "" for the hierarchy's root itself, "/" for a directory just below
// it, "/docker/" for /docker/ID.
std::string parentKey(std::string_view directory) {
    const std::vector<std::string_view> components = pathComponents(directory);
    if (components.empty()) {
        return {};
    }
    std::string key = "/";
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        key += components[i];
        key += '/';
    }
    return key;
}

}  // namespace

CgroupVerdict combined(const CgroupVerdict& left, const CgroupVerdict& right) {
    if (left.user) {
        return left;
    }
    if (right.user) {
        return right;
    }
    return left.verifyError != 0 ? left : right;
}

std::optional<uid_t> delegatedUser(std::string_view component) {
    constexpr std::string_view prefix = "user@";
    constexpr std::string_view suffix = ".service";
    if (component.size() <= prefix.size() + suffix.size() || !component.starts_with(prefix) ||
        !component.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view digits =
        component.substr(prefix.size(), component.size() - prefix.size() - suffix.size());
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return uid;
}

std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo) {
    std::vector<CgroupMount> mounts;
    base::forEachMountinfoLine(mountinfo, [&mounts](const base::MountinfoFields& line) {
        if (auto mount = cgroupMountOf(line)) mounts.push_back(std::move(*mount));
    });
    return mounts;
}

bool showsHierarchy(const CgroupMount& mount, std::string_view hierarchy,
                    std::string_view namespaceRoot) {
    if (mount.unified != hierarchy.empty() || resolvedAgainst(namespaceRoot, mount.root) != "/") {
        return false;
    }
    const std::vector<std::string_view> controllers = split(hierarchy, ',');
    return mount.unified ||
           std::all_of(controllers.begin(), controllers.end(),
                       [&](std::string_view c) { return holds(mount.options, c); });
}

void CgroupTrust::readNamespace() {
    namespaceRead_ = true;
    struct stat space {};
    if (::stat((proc_ + "self/ns/cgroup").c_str(), &space) != 0 ||
        space.st_ino == initialCgroupNamespace) {
        return;
    }
    ownNamespace_ = true;
    std::string own;
    std::string initial;
    namespaceError_ = initialView_ ? initialView_(initial) : ESRCH;
    if (namespaceError_ == 0) {
        namespaceError_ = readFileAt(AT_FDCWD, (proc_ + "self/cgroup").c_str(), cgroupCap, own);
    }
    if (namespaceError_ == 0) {
        roots_ = namespaceRoots(own, initial);
        // A hierarchy whose two readings disagree.
        namespaceError_ = ENOTSUP;
    }
}

void CgroupTrust::makeAbsolute(std::string& text) {
    if (!namespaceRead_) {
        readNamespace();
    }
    if (ownNamespace_) {
        text = absoluteCgroup(text, roots_);
    }
}

void CgroupTrust::readMountTables() {
    read_ = true;
    struct stat space {};
    if (::stat((proc_ + "self/ns/user").c_str(), &space) == 0) {
        userNamespace_ = NamespaceId{space.st_dev, space.st_ino};
    }
    struct stat root {};
    if (::stat((proc_ + "self/ns/mnt").c_str(), &space) == 0 &&
        ::stat((proc_ + "self/root").c_str(), &root) == 0) {
        views_.emplace(NamespaceId{space.st_dev, space.st_ino},
                       NamespaceId{root.st_dev, root.st_ino});
    }
    MountTable table;
    table.prefix = proc_ + "self/root";
    table.error = readCgroupMounts(proc_ + "self/mountinfo", budget_, table.mounts);
    tables_.push_back(std::move(table));
}

bool CgroupTrust::readNextTable() {
    if (!processes_) {
        processes_ = processIds(proc_);
    }
    while (userNamespace_ && nextProcess_ < processes_->size()) {
        const std::string directory = proc_ + std::to_string((*processes_)[nextProcess_++]) + "/";
        struct stat space {};
        struct stat root {};
        if (::stat((directory + "ns/user").c_str(), &space) != 0 ||
            NamespaceId{space.st_dev, space.st_ino} != *userNamespace_ ||
            ::stat((directory + "root").c_str(), &root) != 0 ||
            ::stat((directory + "ns/mnt").c_str(), &space) != 0) {
            continue;
        }
        const View view{NamespaceId{space.st_dev, space.st_ino},
                        NamespaceId{root.st_dev, root.st_ino}};
        if (!views_.insert(view).second) {
            continue;
        }
        MountTable table;
        table.prefix = directory + "root";
        table.error = readCgroupMounts(directory + "mountinfo", budget_, table.mounts);
        if (table.error != 0 && table.error != EFBIG) {
            // Another process of the same view may still be read.
            views_.erase(view);
        }
        tables_.push_back(std::move(table));
        return true;
    }
    return false;
}

CgroupVerdict CgroupTrust::verdictOf(const CgroupPlace& place) {
    // Places with the same parent share a verdict: one walk for every
    // container under /docker, not one each.
    // A delegated one's verdict depends on who made the runtime's own
    // directory, and is kept under its whole path.
    const CgroupPlace key{place.hierarchy, parentKey(place.directory)};
    if (const auto known = known_.find(key); known != known_.end()) {
        return known->second;
    }
    if (const auto known = known_.find(place); known != known_.end()) {
        return known->second;
    }
    if (!namespaceRead_) {
        readNamespace();
    }
    std::string_view namespaceRoot = "/";
    if (ownNamespace_) {
        const auto root = roots_.find(place.hierarchy);
        if (root == roots_.end()) {
            const CgroupVerdict verdict{std::nullopt, namespaceError_};
            known_.emplace(key, verdict);
            return verdict;
        }
        namespaceRoot = root->second;
    }
    if (!read_) {
        readMountTables();
    }
    // The first mount that leads to the hierarchy's root decides.
    std::optional<CgroupVerdict> verdict;
    bool delegated = false;
    int error = ENOENT;
    for (std::size_t i = 0; !verdict && (i < tables_.size() || readNextTable()); ++i) {
        const MountTable& table = tables_[i];
        for (const CgroupMount& mount : table.mounts) {
            if (showsHierarchy(mount, place.hierarchy, namespaceRoot)) {
                verdict =
                    walk(table.prefix + mount.mountPoint, mount.device, place.directory, delegated);
                if (verdict) {
                    break;
                }
            }
        }
        if (table.error != 0) {
            error = table.error;
        }
    }
    const CgroupPlace& kept = delegated ? place : key;
    known_.emplace(kept, verdict.value_or(CgroupVerdict{std::nullopt, error}));
    return known_.at(kept);
}

}  // namespace linkreport::owners

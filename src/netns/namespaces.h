// SPDX-License-Identifier: MIT
// Network namespace discovery and entry: every network namespace of the
// machine that this process can see, found through /proc/PID/ns/net and the
// nsfs bind mounts of /proc/self/mountinfo, each pinned by an open
// descriptor from the moment it is found. Knows /proc and setns, and
// nothing of links or of the report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace linkreport::netns {

// Owns one descriptor and closes it on every path.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A namespace is named by the device and inode of its nsfs file; the inode
// is the number that readlink /proc/PID/ns/net shows.
struct NamespaceId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // clang-tidy 14 takes the 0 that the synthesized <=> compares against
    // for a null pointer.
    // NOLINTNEXTLINE(modernize-use-nullptr)
    friend auto operator<=>(const NamespaceId&, const NamespaceId&) = default;
};

struct ProcessEntry {
    pid_t pid = 0;
    // /proc/PID/comm less its newline, as the kernel gave it (unescaped).
    std::string comm{};

    friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

struct NetworkNamespace {
    NamespaceId id{};
    // The namespace this process runs in.
    bool current = false;
    // Every mount point where the namespace is bind-mounted, unescaped, in
    // byte order, without duplicates.
    std::vector<std::string> mountPaths{};
    // The (up to) three lowest PIDs living in it, ascending.
    std::vector<ProcessEntry> lowestProcesses{};
    // Every process found in it.
    std::size_t processCount = 0;
    // Pins the namespace; entering goes through this descriptor.
    UniqueFd handle{};
};

struct Discovery {
    // The current namespace first, then every other in ascending inode order.
    std::vector<NetworkNamespace> namespaces{};
    // Processes whose namespace could not be read (EACCES for processes of
    // other users, say), and the errno behind the first such failure.
    std::size_t uninspectedProcesses = 0;
    int uninspectedError = 0;
};

// Where discovery reads; tests point these at a tree of their own.
struct ProcPaths {
    std::string procRoot = "/proc";
    std::string mountinfo = "/proc/self/mountinfo";
    std::string ownNamespace = "/proc/self/ns/net";
};

// A process that exits, or a mount that goes, while it is read is ordinary
// data: it is skipped, never an error.
//
// Each PID's namespace is opened once and the descriptor kept only if it
// names a namespace not seen before, so the descriptors held are one per
// namespace. A mount is taken only when the file at its mount point is
// still the namespace its line names (same device as the own namespace,
// same inode). If no descriptor is left to open a process's namespace
// (EMFILE), that process counts as uninspected with that errno. Calls
// raiseDescriptorLimit() first.
Discovery discoverNamespaces(const ProcPaths& paths = {});

// Raises this process's soft limit on open descriptors to its hard limit,
// since discovery holds one descriptor per namespace and a host can have
// more namespaces than a soft limit of 1024 leaves room for. Returns the
// soft limit in force afterwards. The raised limit is inherited by any
// child process.
std::uint64_t raiseDescriptorLimit();

// One nsfs network-namespace mount of a mountinfo text.
struct NamespaceMount {
    std::uint64_t inode = 0;
    // The mount point, with mountinfo's octal escapes (\040 and the like)
    // undone.
    std::string path{};

    friend bool operator==(const NamespaceMount&, const NamespaceMount&) = default;
};

// The mounts of file-system type nsfs whose root is "net:[INODE]", in the
// order of the text. Malformed lines are skipped.
std::vector<NamespaceMount> parseMountinfo(std::string_view text);

// The namespace this process started in, held open so that every entry can
// return to it.
class HomeNamespace {
public:
    // Opens ProcPaths::ownNamespace of the real /proc; a negated errno on
    // failure.
    static std::variant<HomeNamespace, int> open();

    // Enters `target` (a descriptor of a network namespace), runs `work`
    // there, and returns home before it returns, also when `work` throws.
    // Returns 0, or the negated errno of entering, in which case `work` was
    // not run. When `target` is the home namespace itself, `work` runs
    // without any setns, so that a caller without CAP_SYS_ADMIN can still
    // report its own namespace. If the way home fails, the process aborts
    // rather than go on in the wrong namespace. Single-threaded callers
    // only.
    int runInside(const UniqueFd& target, const std::function<void()>& work) const;

private:
    HomeNamespace(UniqueFd home, std::optional<NamespaceId> id) : home_(std::move(home)), id_(id) {}
    UniqueFd home_;
    std::optional<NamespaceId> id_;
};

}  // namespace linkreport::netns

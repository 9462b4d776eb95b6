// SPDX-License-Identifier: MIT
// The kernel floor of one report: the same rtnetlink traffic that linkreport
// makes, with nothing decoded but the link indexes. One RTM_GETLINK dump,
// then one AF_INET RTM_GETADDR dump per link, each on a socket of its own
// and read to NLMSG_DONE, with the same receive buffer size (the kernel
// sizes its dump datagrams from it). What linkreport spends above this
// program's time is its own: parsing, records, rendering and output.
//
// Given namespace files (linkreport_floor NSFILE...), it is the floor of
// linkreport-all instead: for each namespace, the same setns in and back
// (none for the namespace it runs in), one link dump and one address dump
// of the whole namespace (the link dump with its counters and the address
// dump of every family, as linkreport-all asks for them), with nothing
// decoded. Each dump has a socket of
// its own; with --one-socket (linkreport_floor --one-socket NSFILE...) both
// dumps of a namespace share one, as linkreport-all's queries do.
//
// Before that it makes linkreport-all's discovery, with nothing kept but
// counts: for each process of /proc its network namespace (and its name,
// for the lowest three of a namespace), its threads' namespaces and its
// descriptors' links, and for each distinct mount namespace one read of
// its mountinfo and a look at its nsfs mounts (through that process's
// root, for another mount namespace's). For each
// process it also reads its cgroup file (in one read where it fits, as
// /proc hands such a file out whole), and for each distinct Docker
// container named there (a "/docker/ID" or "docker-ID.scope" path) its
// config.v2.json once, as the owner lines need: the files read, nothing
// parsed but the IDs.
//
// With --unavoidable (linkreport_floor --unavoidable) it makes only the
// calls that no reading of every namespace can do without: a stat of
// /proc/PID/ns/net for each process /proc lists, then for each namespace
// found but its own an open of one holder's ns/net, one setns into it and
// the close, and in each namespace one socket (bound by the kernel on its
// first send) with a link dump and an address dump, nothing decoded.
//
// Prints what it counted; exits 1 if a dump, an open or a setns fails.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "netlink_socket.h"

namespace {

template <typename T>
T read(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <typename T>
void write(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// A dump request: the netlink header and `body` (already a multiple of 4).
std::vector<std::uint8_t> dumpRequest(std::uint16_t type, std::uint32_t sequence,
                                      std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> bytes(headerSize + body.size());
    write<std::uint32_t>(bytes, 0, static_cast<std::uint32_t>(bytes.size()));
    write<std::uint16_t>(bytes, 4, type);
    write<std::uint16_t>(bytes, 6, NLM_F_REQUEST | NLM_F_DUMP);
    write<std::uint32_t>(bytes, 8, sequence);
    std::memcpy(bytes.data() + headerSize, body.data(), body.size());
    return bytes;
}

// Sends `request` on `socket` and reads the dump to its end, calling
// `onMessage(type, payload)` for every message. False on any failure.
template <typename OnMessage>
bool dumpOn(const Socket& socket, std::span<const std::uint8_t> request, std::uint8_t* buffer,
            OnMessage onMessage) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::sendto(socket.fd(), request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        return false;
    }
    for (;;) {
        const ssize_t received = ::recv(socket.fd(), buffer, bufferSize, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < static_cast<ssize_t>(headerSize)) return false;
        const std::span<const std::uint8_t> datagram(buffer, static_cast<std::size_t>(received));
        std::size_t offset = 0;
        while (datagram.size() - offset >= headerSize) {
            const auto length = read<std::uint32_t>(datagram, offset);
            const auto type = read<std::uint16_t>(datagram, offset + 4);
            if (length < headerSize || length > datagram.size() - offset) return false;
            if (type == NLMSG_DONE) return true;
            if (type == NLMSG_ERROR) return false;
            onMessage(type, datagram.subspan(offset + headerSize, length - headerSize));
            offset += (length + 3U) & ~std::size_t{3};
        }
    }
}

// The same on a new socket of its own.
template <typename OnMessage>
bool dump(std::span<const std::uint8_t> request, std::uint8_t* buffer, OnMessage onMessage) {
    const Socket socket;
    return socket.fd() >= 0 && dumpOn(socket, request, buffer, onMessage);
}

// ifinfomsg of zeros, then IFLA_EXT_MASK = RTEXT_FILTER_VF, as both
// programs ask.
std::vector<std::uint8_t> linkBody() {
    std::vector<std::uint8_t> body(24);
    write<std::uint16_t>(body, 16, 8);
    write<std::uint16_t>(body, 18, IFLA_EXT_MASK);
    write<std::uint32_t>(body, 20, RTEXT_FILTER_VF);
    return body;
}

// ifaddrmsg with ifa_family `family` (AF_INET for linkreport, AF_UNSPEC
// for linkreport-all's IPv4 and IPv6) and nothing else.
std::vector<std::uint8_t> addressBody(std::uint8_t family = AF_INET) {
    std::vector<std::uint8_t> body(8);
    body[0] = family;
    return body;
}

std::array<std::uint8_t, bufferSize> buffer;
std::uint32_t sequence = 0;

int reportFloor() {
    std::vector<std::int32_t> indexes;
    const bool linksOk = dump(dumpRequest(RTM_GETLINK, ++sequence, linkBody()), buffer.data(),
                              [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
                                  if (type == RTM_NEWLINK && payload.size() >= 8) {
                                      indexes.push_back(read<std::int32_t>(payload, 4));
                                  }
                              });
    if (!linksOk) return 1;

    std::size_t addresses = 0;
    for (std::size_t link = 0; link < indexes.size(); ++link) {
        const bool ok = dump(dumpRequest(RTM_GETADDR, ++sequence, addressBody()), buffer.data(),
                             [&](std::uint16_t type, std::span<const std::uint8_t>) {
                                 if (type == RTM_NEWADDR) ++addresses;
                             });
        if (!ok) return 1;
    }

    std::printf("%zu links, %zu address messages\n", indexes.size(), addresses);
    return 0;
}

// A dump's message handler that counts the messages of type `expected`.
auto count(std::uint16_t expected, std::size_t& counter) {
    return [expected, &counter](std::uint16_t type, std::span<const std::uint8_t>) {
        if (type == expected) ++counter;
    };
}

// One link dump and one address dump of the namespace the process is in,
// each on a socket of its own or both on one.
bool dumpNamespace(bool oneSocket, std::size_t& links, std::size_t& addresses) {
    const auto linkRequest = dumpRequest(RTM_GETLINK, ++sequence, linkBody());
    const auto addressRequest = dumpRequest(RTM_GETADDR, ++sequence, addressBody(AF_UNSPEC));
    if (oneSocket) {
        const Socket socket;
        return socket.fd() >= 0 &&
               dumpOn(socket, linkRequest, buffer.data(), count(RTM_NEWLINK, links)) &&
               dumpOn(socket, addressRequest, buffer.data(), count(RTM_NEWADDR, addresses));
    }
    return dump(linkRequest, buffer.data(), count(RTM_NEWLINK, links)) &&
           dump(addressRequest, buffer.data(), count(RTM_NEWADDR, addresses));
}

// Every name in the directory `name` under `parent`, for `onName`.
template <typename OnName>
void forEachName(int parent, const char* name, OnName onName) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) static std::array<char, 8192> entries;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, entries.data(), entries.size());
        if (got <= 0) break;
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + offset);
            offset += entry->d_reclen;
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') onName(fd, entry->d_name);
        }
    }
    ::close(fd);
}

struct DiscoveryCounts {
    std::size_t processes = 0;
    std::size_t mountNamespaces = 0;
    std::size_t namespaceMounts = 0;
    std::size_t cgroupFiles = 0;
    std::set<std::string> containers{};
};

// The whole of file `name` under `directory`, or "" when it cannot be read:
// read to its end, or, for a /proc file (`procFile`), which comes whole in a
// read that leaves room, until such a read.
std::string readWhole(int directory, const char* name, bool procFile = false) {
    std::string text;
    const int fd = ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return text;
    std::array<char, 4096> chunk{};
    for (ssize_t got; (got = ::read(fd, chunk.data(), chunk.size())) > 0;) {
        text.append(chunk.data(), static_cast<std::size_t>(got));
        if (procFile && static_cast<std::size_t>(got) < chunk.size()) break;
    }
    ::close(fd);
    return text;
}

// The Docker container IDs that a cgroup text names.
void takeContainers(const std::string& cgroup, std::set<std::string>& containers) {
    constexpr std::size_t idSize = 64;
    for (const char* marker : {"/docker/", "/docker-"}) {
        for (std::size_t at = cgroup.find(marker); at != std::string::npos;
             at = cgroup.find(marker, at + 1)) {
            const std::size_t start = at + std::strlen(marker);
            if (start + idSize <= cgroup.size()) containers.insert(cgroup.substr(start, idSize));
        }
    }
}

// One read of each container's config file; the number read.
std::size_t readConfigs(const std::set<std::string>& containers) {
    std::size_t read = 0;
    for (const std::string& id : containers) {
        const std::string path = "/var/lib/docker/containers/" + id + "/config.v2.json";
        if (!readWhole(AT_FDCWD, path.c_str()).empty()) ++read;
    }
    return read;
}

// One mount namespace's nsfs mounts, looked at O_PATH through `root`.
void lookAtMounts(int directory, const char* mountinfo, int root, DiscoveryCounts& counts) {
    const int fd = ::openat(directory, mountinfo, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    std::array<char, 4096> chunk{};
    for (ssize_t got; (got = ::read(fd, chunk.data(), chunk.size())) > 0;) {
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find(" - nsfs ") == std::string::npos) continue;
        std::size_t field = 0;
        for (int i = 0; i < 4; ++i)
            field = line.find(' ', field) + 1;
        const std::string path = line.substr(field, line.find(' ', field) - field);
        struct stat status {};
        if (directory == AT_FDCWD) {
            // The own mount namespace's mounts sit in directories nobody
            // else can change (as linkreport-all checks once for each):
            // one look each.
            if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
                ++counts.namespaceMounts;
            continue;
        }
        open_how how{};
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        const long looked = ::syscall(SYS_openat2, root, path.c_str() + 1, &how, sizeof how);
        if (looked >= 0 && ::fstat(static_cast<int>(looked), &status) == 0)
            ++counts.namespaceMounts;
        if (looked >= 0) ::close(static_cast<int>(looked));
    }
}

DiscoveryCounts discover() {
    DiscoveryCounts counts;
    std::set<std::pair<dev_t, ino_t>> mountNamespaces;
    struct stat status {};
    if (::stat("/proc/thread-self/ns/mnt", &status) == 0) {
        mountNamespaces.emplace(status.st_dev, status.st_ino);
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        lookAtMounts(AT_FDCWD, "/proc/thread-self/mountinfo", root, counts);
        ::close(root);
    }
    // Processes seen so far in each namespace: a name is read for the
    // first three, which /proc lists in ascending PID order.
    std::map<std::pair<dev_t, ino_t>, std::size_t> seen;
    forEachName(AT_FDCWD, "/proc", [&](int proc, const char* pid) {
        const int directory = ::openat(proc, pid, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) return;
        std::array<char, 64> text{};
        bool counted = false;
        if (::fstatat(directory, "ns/net", &status, 0) == 0) {
            counted = true;
            if (++seen[{status.st_dev, status.st_ino}] <= 3) {
                const int comm = ::openat(directory, "comm", O_RDONLY | O_CLOEXEC);
                counted = comm >= 0 && ::read(comm, text.data(), text.size()) > 0;
                if (comm >= 0) ::close(comm);
            }
        }
        if (counted) {
            ++counts.processes;
            if (const std::string cgroup = readWhole(directory, "cgroup", true); !cgroup.empty()) {
                ++counts.cgroupFiles;
                takeContainers(cgroup, counts.containers);
            }
            if (::fstatat(directory, "ns/mnt", &status, 0) == 0 &&
                mountNamespaces.emplace(status.st_dev, status.st_ino).second) {
                ++counts.mountNamespaces;
                const int root = ::openat(directory, "root", O_PATH | O_DIRECTORY | O_CLOEXEC);
                lookAtMounts(directory, "mountinfo", root, counts);
                if (root >= 0) ::close(root);
            }
            if (::fstatat(directory, "task", &status, 0) == 0 && status.st_nlink > 3) {
                forEachName(directory, "task", [&](int tasks, const char* tid) {
                    const std::string path = std::string(tid) + "/ns/net";
                    ::fstatat(tasks, path.c_str(), &status, 0);
                });
            }
            forEachName(directory, "fd", [&](int descriptors, const char* fd) {
                if (::readlinkat(descriptors, fd, text.data(), text.size()) > 4 &&
                    std::memcmp(text.data(), "net:[", 5) == 0) {
                    ::fstatat(descriptors, fd, &status, 0);
                }
            });
        }
        ::close(directory);
    });
    return counts;
}

int hostFloor(std::span<char*> files, bool oneSocket) {
    const DiscoveryCounts found = discover();
    const std::size_t configs = readConfigs(found.containers);
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    struct stat own {};
    if (home < 0 || ::fstat(home, &own) != 0) return 1;
    std::size_t links = 0;
    std::size_t addresses = 0;
    for (char* file : files) {
        const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
        struct stat target {};
        if (fd < 0 || ::fstat(fd, &target) != 0) return 1;
        const bool away = target.st_ino != own.st_ino || target.st_dev != own.st_dev;
        if (away && ::setns(fd, CLONE_NEWNET) != 0) return 1;
        const bool ok = dumpNamespace(oneSocket, links, addresses);
        if (away && ::setns(home, CLONE_NEWNET) != 0) return 1;
        ::close(fd);
        if (!ok) return 1;
    }
    ::close(home);
    std::printf(
        "%zu processes, %zu other mount namespaces, %zu nsfs mounts, %zu cgroup files, %zu "
        "container configs; %zu namespaces, %zu links, %zu address messages\n",
        found.processes, found.mountNamespaces, found.namespaceMounts, found.cgroupFiles, configs,
        files.size(), links, addresses);
    return 0;
}

// The yardstick of a host-wide reading: one stat per process, and per
// namespace the way in and the two dumps on one socket.
int unavoidableFloor() {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (proc < 0 || ::fstatat(proc, "self/ns/net", &status, 0) != 0) return 1;
    const std::pair<dev_t, ino_t> home{status.st_dev, status.st_ino};
    std::map<std::pair<dev_t, ino_t>, std::string> holders;
    std::size_t processes = 0;
    forEachName(AT_FDCWD, "/proc", [&](int, const char* pid) {
        const std::string path = std::string(pid) + "/ns/net";
        if (::fstatat(proc, path.c_str(), &status, 0) != 0) return;
        ++processes;
        holders.try_emplace({status.st_dev, status.st_ino}, path);
    });
    std::size_t links = 0;
    std::size_t addresses = 0;
    std::size_t namespaces = 1;
    const auto dumpBoth = [&] {
        const Socket socket;
        return socket.fd() >= 0 &&
               dumpOn(socket, dumpRequest(RTM_GETLINK, ++sequence, linkBody()), buffer.data(),
                      count(RTM_NEWLINK, links)) &&
               dumpOn(socket, dumpRequest(RTM_GETADDR, ++sequence, addressBody(AF_UNSPEC)),
                      buffer.data(), count(RTM_NEWADDR, addresses));
    };
    if (!dumpBoth()) return 1;
    for (const auto& [id, path] : holders) {
        if (id == home) continue;
        const int fd = ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // its holders have gone
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!entered || !dumpBoth()) return 1;
        ++namespaces;
    }
    ::close(proc);
    std::printf("%zu processes; %zu namespaces, %zu links, %zu address messages\n", processes,
                namespaces, links, addresses);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::span<char*> files(argv + 1, static_cast<std::size_t>(argc - 1));
    if (files.size() == 1 && std::strcmp(files.front(), "--unavoidable") == 0)
        return unavoidableFloor();
    const bool oneSocket = !files.empty() && std::strcmp(files.front(), "--one-socket") == 0;
    if (oneSocket) files = files.subspan(1);
    if (!files.empty()) return hostFloor(files, oneSocket);
    return reportFloor();
}

// SPDX-License-Identifier: MIT
// The CNI plugins' files are read as the runtimes' files are: no symbolic
// link followed, regular files only, each within a cap.

#include "owners/cni_files.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "owners/identifiers.h"
#include "owners/parse.h"

namespace linkreport::owners {

namespace {

constexpr int fileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// host-local writes "ID\r\nIFNAME" in a lease.
constexpr std::size_t leaseCap = 1024;
constexpr std::size_t storeCap = std::size_t{16} * 1024 * 1024;
// A node leases at most a few thousand addresses; this bounds a directory
// that something else has filled.
constexpr std::size_t directoryEntryCap = 65536;

std::optional<std::string> readRegularFile(const std::string& path, std::size_t cap) {
    const base::UniqueFd file(::open(path.c_str(), fileFlags));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > cap)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        length += static_cast<std::size_t>(got);
    }
    return text;
}

std::vector<std::string> directoryEntries(const std::string& path) {
    std::vector<std::string> entries;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return entries;
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        ::close(fd);
        return entries;
    }
    while (entries.size() < directoryEntryCap) {
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.emplace_back(name);
    }
    ::closedir(directory);
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode);
}

// host-local names each lease by the address it holds; its other files
// (last_reserved_ip.0, lock) are not leases.
bool isAddress(const std::string& name) {
    std::array<std::uint8_t, 16> bytes{};
    return inet_pton(AF_INET, name.c_str(), bytes.data()) == 1 ||
           inet_pton(AF_INET6, name.c_str(), bytes.data()) == 1;
}

}  // namespace

std::string leaseContainerId(std::string_view text) {
    const std::string_view line = text.substr(0, text.find('\n'));
    return std::string(line.ends_with('\r') ? line.substr(0, line.size() - 1) : line);
}

std::string resultContainerId(std::string_view name) {
    // NET and IF may hold "-" too, so the ID is the one run of 64 hex
    // digits with a "-" on each side; a name with two is nobody's.
    std::string found;
    for (std::size_t at = name.find('-'); at != std::string_view::npos;
         at = name.find('-', at + 1)) {
        const std::string_view candidate = name.substr(at + 1, 64);
        if (!isContainerId(candidate) || name.size() <= at + 65 || name[at + 65] != '-') continue;
        if (!found.empty() && found != candidate) return "";
        found = candidate;
    }
    return found;
}

namespace {

std::vector<CniFile> readLeases(const std::string& root) {
    std::vector<CniFile> leases;
    const std::string networks = root + "var/lib/cni/networks";
    for (const std::string& network : directoryEntries(networks)) {
        // No "/" behind the name, which would follow a link there.
        std::string directory = networks;
        directory += '/';
        directory += network;
        for (const std::string& entry : directoryEntries(directory)) {
            if (!isAddress(entry)) continue;
            std::string path = directory;
            path += '/';
            path += entry;
            const auto text = readRegularFile(path, leaseCap);
            if (!text) continue;
            std::string id = leaseContainerId(*text);
            if (isContainerId(id)) leases.push_back({std::move(path), std::move(id)});
        }
    }
    return leases;
}

std::vector<CniFile> readResults(const std::string& root) {
    std::vector<CniFile> results;
    const std::string directory = root + "var/lib/cni/results";
    for (const std::string& entry : directoryEntries(directory)) {
        std::string id = resultContainerId(entry);
        std::string path = directory;
        path += '/';
        path += entry;
        if (!id.empty() && isRegularFile(path)) results.push_back({std::move(path), std::move(id)});
    }
    return results;
}

// The runtimes' records are asked only of the sandboxes that no live
// process showed.
std::set<std::string> recordedSandboxes(const std::string& root, const CniFiles& files,
                                        const std::set<std::string>& running) {
    std::set<std::string> recorded;
    std::optional<std::set<std::string>> podman;
    const std::string tasks = root + "run/containerd/io.containerd.runtime.v2.task/k8s.io/";
    for (const auto* list : {&files.leases, &files.results}) {
        for (const CniFile& file : *list) {
            const std::string& id = file.containerId;
            if (running.contains(id) || recorded.contains(id)) continue;
            if (isDirectory(tasks + id)) {
                recorded.insert(id);
                continue;
            }
            if (!podman) {
                podman.emplace();
                const auto store = readRegularFile(
                    root + "var/lib/containers/storage/overlay-containers/containers.json",
                    storeCap);
                if (store) {
                    for (auto& [stored, name] : parsePodmanNames(*store))
                        podman->insert(std::move(stored));
                }
            }
            if (podman->contains(id)) recorded.insert(id);
        }
    }
    return recorded;
}

}  // namespace

CniFiles readCniFiles(const RuntimePaths& paths, const std::set<std::string>& running) {
    std::string root = paths.root;
    if (!root.ends_with('/')) root.push_back('/');
    CniFiles files;
    files.leases = readLeases(root);
    files.results = readResults(root);
    files.recordedSandboxes = recordedSandboxes(root, files, running);
    return files;
}

}  // namespace linkreport::owners

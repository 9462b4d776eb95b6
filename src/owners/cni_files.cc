// SPDX-License-Identifier: MIT
// The CNI plugins' files are read as the runtimes' files are
// (owners/files.h), from what is left of the census's budget.

#include "owners/cni_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owners/identifiers.h"
#include "owners/parse.h"
#include "owners/untrusted_files.h"

namespace linkreport::owners {

namespace {

// host-local writes "ID\r\nIFNAME" in a lease.
constexpr std::size_t leaseCap = 1024;
constexpr std::size_t storeCap = std::size_t{16} * 1024 * 1024;

// A node leases at most a few thousand addresses; this bounds a directory
// that something else has filled.
constexpr std::size_t directoryEntryCap = 65536;

std::vector<std::string> sortedEntries(const std::string& path) {
    std::vector<std::string> entries = directoryEntries(path, directoryEntryCap);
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

// The text of `path`, or none; a file past `budget` is counted in `files`.
std::optional<std::string> readCounted(const std::string& path, std::size_t cap,
                                       std::size_t& budget, CniFiles& files) {
    std::string text;
    const int error = readFileAt(AT_FDCWD, path.c_str(), cap, text, &budget);
    if (error == ENOBUFS) ++files.pastBudget;
    if (error != 0) return std::nullopt;
    return text;
}

void readLeases(const std::string& root, std::size_t& budget, CniFiles& files) {
    const std::string networks = root + "var/lib/cni/networks";
    for (const std::string& network : sortedEntries(networks)) {
        // No "/" behind the name, which would follow a link there.
        std::string directory = networks;
        directory += '/';
        directory += network;
        for (const std::string& entry : sortedEntries(directory)) {
            if (!isAddress(entry)) continue;
            std::string path = directory;
            path += '/';
            path += entry;
            const auto text = readCounted(path, leaseCap, budget, files);
            if (!text) continue;
            std::string id = leaseContainerId(*text);
            if (isContainerId(id)) files.leases.push_back({std::move(path), std::move(id)});
        }
    }
}

std::vector<CniFile> readResults(const std::string& root) {
    std::vector<CniFile> results;
    const std::string directory = root + "var/lib/cni/results";
    for (const std::string& entry : sortedEntries(directory)) {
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
std::set<std::string> recordedSandboxes(const std::string& root, CniFiles& files,
                                        const std::set<std::string>& running, std::size_t& budget) {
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
                auto store = readCounted(
                    root + "var/lib/containers/storage/overlay-containers/containers.json",
                    storeCap, budget, files);
                if (store) {
                    for (auto& [stored, name] : parsePodmanNames(std::move(*store)))
                        podman->insert(std::move(stored));
                }
            }
            if (podman->contains(id)) recorded.insert(id);
        }
    }
    return recorded;
}

}  // namespace

CniFiles readCniFiles(const RuntimePaths& paths, const std::set<std::string>& running,
                      std::size_t budget) {
    std::string root = paths.root;
    if (!root.ends_with('/')) root.push_back('/');
    CniFiles files;
    readLeases(root, budget, files);
    files.results = readResults(root);
    files.recordedSandboxes = recordedSandboxes(root, files, running, budget);
    return files;
}

}  // namespace linkreport::owners

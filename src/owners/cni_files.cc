// SPDX-License-Identifier: MIT
// The CNI plugins' files are read as the runtimes' files are
// (owners/files.h): each directory held open and root's alone on the way,
// from what is left of the census's budget.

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

#include "base/files.h"
#include "owners/files.h"
#include "owners/identifiers.h"
#include "owners/parse.h"

namespace linkreport::owners {

namespace {

// host-local writes "ID\r\nIFNAME" in a lease.
constexpr std::size_t leaseCap = 1024;
constexpr std::size_t storeCap = std::size_t{16} * 1024 * 1024;

// A node leases at most a few thousand addresses; this bounds a directory
// that something else has filled.
constexpr std::size_t directoryEntryCap = 65536;

// The names in the directory open at `directory`, sorted; none for no
// directory.
std::vector<std::string> sortedEntries(const base::Opened& directory) {
    std::vector<std::string> entries;
    if (!directory.fd) return entries;
    base::DirectoryEntries listed(directory.fd.get(), ".");
    while (entries.size() < directoryEntryCap) {
        const auto name = listed.next();
        if (!name) break;
        if (*name != "." && *name != "..") entries.emplace_back(*name);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// What is at `relative` beneath `directory`, where it is of `type` and
// root's alone; a link there is none.
base::Opened openRootsOfType(const base::Opened& directory, std::string_view relative,
                             mode_t type) {
    if (!directory.fd) return {};
    std::optional<uid_t> writer;
    base::Opened opened = openRootsBeneath(directory.fd.get(), relative, writer);
    struct stat status {};
    if (!opened.fd || ::fstat(opened.fd.get(), &status) != 0 || (status.st_mode & S_IFMT) != type)
        return {};
    return opened;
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

// The text of `relative` beneath `directory`, or none; a file past `budget`
// is counted in `files`.
std::optional<std::string> readCounted(const base::Opened& directory, std::string_view relative,
                                       std::size_t cap, std::size_t& budget, CniFiles& files) {
    if (!directory.fd) return std::nullopt;
    std::string text;
    std::optional<uid_t> writer;
    const int error =
        readRootsFileBeneath(directory.fd.get(), relative, cap, text, writer, &budget);
    if (error == ENOBUFS) ++files.pastBudget;
    if (error != 0) return std::nullopt;
    return text;
}

void readLeases(const base::Opened& root, const std::string& rootPath, std::size_t& budget,
                CniFiles& files) {
    const std::string relative = "var/lib/cni/networks";
    std::optional<uid_t> writer;
    const base::Opened listed = openRootsDirectoryBeneath(root.fd.get(), relative, writer);
    for (const std::string& network : sortedEntries(listed)) {
        // A link among the networks is not followed: it would show a
        // network's leases twice.
        const base::Opened directory = openRootsOfType(listed, network, S_IFDIR);
        for (const std::string& entry : sortedEntries(directory)) {
            if (!isAddress(entry)) continue;
            const auto text = readCounted(directory, entry, leaseCap, budget, files);
            if (!text) continue;
            std::string id = leaseContainerId(*text);
            if (!isContainerId(id)) continue;
            // As it was asked for, not where a link on the way led.
            std::string path = rootPath;
            path += relative;
            path += '/';
            path += network;
            path += '/';
            path += entry;
            files.leases.push_back({std::move(path), std::move(id)});
        }
    }
}

std::vector<CniFile> readResults(const base::Opened& root, const std::string& rootPath) {
    std::vector<CniFile> results;
    const std::string relative = "var/lib/cni/results";
    std::optional<uid_t> writer;
    const base::Opened directory = openRootsDirectoryBeneath(root.fd.get(), relative, writer);
    for (const std::string& entry : sortedEntries(directory)) {
        std::string id = resultContainerId(entry);
        if (id.empty() || !openRootsOfType(directory, entry, S_IFREG).fd) continue;
        std::string path = rootPath;
        path += relative;
        path += '/';
        path += entry;
        results.push_back({std::move(path), std::move(id)});
    }
    return results;
}

// The runtimes' records are asked only of the sandboxes that no live
// process showed.
std::set<std::string> recordedSandboxes(const base::Opened& root, CniFiles& files,
                                        const std::set<std::string>& running, std::size_t& budget) {
    std::set<std::string> recorded;
    std::optional<std::set<std::string>> podman;
    const std::string tasks = "run/containerd/io.containerd.runtime.v2.task/k8s.io/";
    for (const auto* list : {&files.leases, &files.results}) {
        for (const CniFile& file : *list) {
            const std::string& id = file.containerId;
            if (running.contains(id) || recorded.contains(id)) continue;
            if (openRootsOfType(root, tasks + id, S_IFDIR).fd) {
                recorded.insert(id);
                continue;
            }
            if (!podman) {
                podman.emplace();
                auto store = readCounted(
                    root, "var/lib/containers/storage/overlay-containers/containers.json", storeCap,
                    budget, files);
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
    std::string rootPath = paths.root;
    if (!rootPath.ends_with('/')) rootPath.push_back('/');
    CniFiles files;
    const base::Opened root = base::openAt(AT_FDCWD, rootPath.c_str(), O_PATH | O_DIRECTORY);
    if (!root.fd) return files;
    readLeases(root, rootPath, budget, files);
    files.results = readResults(root, rootPath);
    files.recordedSandboxes = recordedSandboxes(root, files, running, budget);
    return files;
}

}  // namespace linkreport::owners

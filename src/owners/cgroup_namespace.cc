// SPDX-License-Identifier: MIT
#include "owners/cgroup_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "owners/files.h"

namespace linkreport::owners {

namespace {

// One line of a cgroup file, HIERARCHY-ID:CONTROLLERS:PATH.
struct CgroupLine {
    unsigned id = 0;
    // Up to and with the second ':'.
    std::string_view head;
    std::string_view controllers;
    std::string_view path;
};

std::optional<CgroupLine> lineOf(std::string_view line) {
    CgroupLine parsed;
    const auto [idEnd, error] = std::from_chars(line.data(), line.data() + line.size(), parsed.id);
    const auto idLength = static_cast<std::size_t>(idEnd - line.data());
    if (error != std::errc{} || idLength == 0 || idLength == line.size() || line[idLength] != ':') {
        return std::nullopt;
    }
    const std::size_t controllersEnd = line.find(':', idLength + 1);
    if (controllersEnd == std::string_view::npos) {
        return std::nullopt;
    }
    parsed.head = line.substr(0, controllersEnd + 1);
    parsed.controllers = line.substr(idLength + 1, controllersEnd - idLength - 1);
    parsed.path = line.substr(controllersEnd + 1);
    return parsed;
}

// The lines of a cgroup file as the kernel writes them, in strictly falling
// ID order; none for a text a newline in a cgroup name has forged.
std::optional<std::vector<CgroupLine>> linesOf(std::string_view text) {
    std::vector<CgroupLine> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const auto line = lineOf(text.substr(start, end - start));
        if (!line || !line->path.starts_with('/') ||
            (!lines.empty() && line->id >= lines.back().id)) {
            return std::nullopt;
        }
        lines.push_back(*line);
        start = end + 1;
    }
    return lines;
}

std::vector<std::string_view> componentsOf(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            components.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return components;
}

}  // namespace

NamespaceRoots namespaceRoots(std::string_view own, std::string_view initial) {
    NamespaceRoots roots;
    const auto ownLines = linesOf(own);
    const auto initialLines = linesOf(initial);
    if (!ownLines || !initialLines) {
        return roots;
    }
    for (const CgroupLine& mine : *ownLines) {
        for (const CgroupLine& theirs : *initialLines) {
            if (theirs.head != mine.head) {
                continue;
            }
            // Where this process has left its namespace's root for a cgroup
            // outside it, the root's own name is nowhere to be read.
            const std::vector<std::string_view> below = componentsOf(mine.path);
            const std::vector<std::string_view> whole = componentsOf(theirs.path);
            if (below.size() > whole.size()) {
                break;
            }
            bool agree = true;
            for (std::size_t i = 0; i < below.size(); ++i) {
                agree =
                    agree && below[i] != ".." && below[i] == whole[whole.size() - below.size() + i];
            }
            if (!agree) {
                break;
            }
            std::string root;
            for (std::size_t i = 0; i + below.size() < whole.size(); ++i) {
                root += '/';
                root += whole[i];
            }
            roots.emplace(std::string(mine.controllers), root.empty() ? "/" : root);
            break;
        }
    }
    return roots;
}

std::optional<std::string> resolvedAgainst(std::string_view root, std::string_view path) {
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    std::vector<std::string_view> components = componentsOf(root);
    bool climbing = true;
    for (const std::string_view component : componentsOf(path)) {
        if (component == "..") {
            if (!climbing || components.empty()) {
                return std::nullopt;
            }
            components.pop_back();
            continue;
        }
        climbing = false;
        components.push_back(component);
    }
    std::string resolved;
    for (const std::string_view component : components) {
        resolved += '/';
        resolved += component;
    }
    return resolved.empty() ? "/" : resolved;
}

std::string absoluteCgroup(std::string_view text, const NamespaceRoots& roots) {
    std::string out;
    out.reserve(text.size() + 128);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool lastLine = end == std::string_view::npos;
        if (lastLine) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        const auto parsed = lineOf(line);
        std::optional<std::string> absolute;
        if (parsed) {
            if (const auto root = roots.find(std::string(parsed->controllers));
                root != roots.end()) {
                absolute = resolvedAgainst(root->second, parsed->path);
            }
        }
        if (absolute) {
            out += parsed->head;
            out += *absolute;
        } else {
            out += line;
        }
        if (!lastLine) {
            out += '\n';
        }
        start = end + 1;
    }
    return out;
}

int readInitialView(const std::string& proc, std::string& out) {
    out.clear();
    struct stat own {};
    if (::stat((proc + "self/ns/cgroup").c_str(), &own) != 0) {
        return errno;
    }
    base::UniqueFd initial;
    // Where no process is seen in it, why the others could not be looked at.
    int denied = 0;
    for (const pid_t pid : processIds(proc)) {
        base::UniqueFd space(
            ::open((proc + std::to_string(pid) + "/ns/cgroup").c_str(), O_RDONLY | O_CLOEXEC));
        if (!space && (errno == EACCES || errno == EPERM)) {
            denied = errno;
        }
        struct stat status {};
        if (space && ::fstat(space.get(), &status) == 0 && status.st_dev == own.st_dev &&
            status.st_ino == initialCgroupNamespace) {
            initial = std::move(space);
            break;
        }
    }
    if (!initial) {
        return denied != 0 ? denied : ESRCH;
    }
    int error = 0;
    try {
        // A thread's cgroup namespace is its own: this one leaves with it.
        std::thread reader([&] {
            if (::setns(initial.get(), CLONE_NEWCGROUP) != 0) {
                error = errno;
                return;
            }
            error = readFileAt(AT_FDCWD, (proc + "thread-self/cgroup").c_str(), cgroupCap, out);
        });
        reader.join();
    } catch (const std::system_error& failure) {
        return failure.code().value() != 0 ? failure.code().value() : EAGAIN;
    }
    return error;
}

}  // namespace linkreport::owners

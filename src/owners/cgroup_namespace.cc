// SPDX-License-Identifier: MIT
#include "owners/cgroup_namespace.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owners/parse.h"

namespace linkreport::owners {

NamespaceRoots namespaceRoots(std::string_view own, std::string_view initial) {
    NamespaceRoots roots;
    const auto ownLines = cgroupLines(own);
    const auto initialLines = cgroupLines(initial);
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
            const std::vector<std::string_view> below = pathComponents(mine.path);
            const std::vector<std::string_view> whole = pathComponents(theirs.path);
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
    std::vector<std::string_view> components = pathComponents(root);
    bool climbing = true;
    for (const std::string_view component : pathComponents(path)) {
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
    // A text not shaped as the kernel writes it names no owner anyway.
    const auto lines = cgroupLines(text);
    if (!lines) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 128);
    for (const CgroupLine& line : *lines) {
        std::optional<std::string> absolute;
        if (const auto root = roots.find(std::string(line.controllers)); root != roots.end()) {
            absolute = resolvedAgainst(root->second, line.path);
        }
        out += line.head;
        out += absolute ? std::string_view(*absolute) : line.path;
        out += '\n';
    }
    if (!out.empty() && !text.ends_with('\n')) {
        out.pop_back();
    }
    return out;
}

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// Where the kernel's cgroup2 hierarchy is, for the tests that make cgroups
// of their own in it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace linkreport::owners {

// The mount point of the cgroup2 hierarchy from its root, or "".
inline std::string unifiedMountPoint() {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) {
            parts.push_back(part);
        }
        for (std::size_t i = 6; i + 1 < parts.size(); ++i) {
            if (parts[i] == "-" && parts[i + 1] == "cgroup2" && parts[3] == "/") {
                return parts[4];
            }
        }
    }
    return "";
}

// This process's own cgroup2 path, "" for the root: the tests make theirs
// below it, since the test may already be confined there.
inline std::string ownUnifiedCgroup() {
    std::ifstream file("/proc/self/cgroup");
    std::ostringstream text;
    text << file.rdbuf();
    const std::string own = text.str();
    std::string base;
    if (const std::size_t v2 = own.rfind("0::/"); v2 != std::string::npos) {
        base = own.substr(v2 + 3, own.find('\n', v2) - v2 - 3);
    }
    return base == "/" ? "" : base;
}

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// A made-up root for the owners' tests: a temporary directory, removed with
// the tree, in which a test writes the files of /proc and the runtimes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "owners/owners.h"

namespace linkreport::owners {

// A container ID of one repeated digit.
inline std::string hexId(char digit) {
    return std::string(64, digit);
}

class TempTree {
public:
    TempTree() {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "linkreport-owners-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // A mountinfo's DEV is the device of this tree, which each of its
    // mount points must show.
    void write(const std::string& path, std::string text) const {
        std::filesystem::create_directories((root_ / path).parent_path());
        if (path.ends_with("mountinfo")) {
            struct stat status {};
            ::stat(root_.c_str(), &status);
            const std::string device =
                std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
            for (std::size_t at = text.find(" DEV "); at != std::string::npos;
                 at = text.find(" DEV ", at)) {
                text.replace(at + 1, 3, device);
            }
        }
        std::ofstream(root_ / path, std::ios::binary) << text;
    }

    std::filesystem::path path(const std::string& relative) const { return root_ / relative; }
    RuntimePaths paths() const { return {root_.string(), (root_ / "proc").string()}; }

protected:
    std::filesystem::path root_;
};

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
#include "owners/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/files.h"

namespace linkreport::owners {

namespace {

constexpr int fileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

int readFileAt(int directory, const char* path, std::size_t cap, std::string& out,
               std::size_t* budget, struct stat* status) {
    out.clear();
    const base::Opened file = base::openAt(directory, path, fileFlags);
    if (!file.fd) {
        return file.error;
    }
    struct stat own {};
    struct stat& info = status != nullptr ? *status : own;
    if (::fstat(file.fd.get(), &info) != 0) {
        return errno;
    }
    if (!S_ISREG(info.st_mode)) {
        return EINVAL;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > cap) {
        return EFBIG;
    }
    if (budget != nullptr && size > *budget) {
        return ENOBUFS;
    }
    // /proc files say 0 and are read in pages.
    const int error =
        base::readAtMost(file.fd, std::max<std::size_t>(static_cast<std::size_t>(size) + 1, 4096),
                         cap, base::ReadEnd::atEndOfFile, out);
    if (budget != nullptr) {
        // A file that grew while read costs what was read.
        *budget -= std::min(*budget, out.size());
    }
    return error;
}

bool readProcFileAt(int procDirectory, const char* path, std::size_t cap, std::string& out) {
    out.clear();
    const base::Opened file = base::openAt(procDirectory, path, fileFlags);
    return file.fd &&
           base::readAtMost(file.fd, 4096, cap, base::ReadEnd::whenAReadLeavesRoom, out) == 0;
}

std::vector<std::string> directoryEntries(const std::string& path, std::size_t cap) {
    std::vector<std::string> entries;
    base::DirectoryEntries directory(AT_FDCWD, path.c_str(), O_NOFOLLOW);
    while (entries.size() < cap) {
        const auto name = directory.next();
        if (!name) {
            break;
        }
        if (*name != "." && *name != "..") {
            entries.emplace_back(*name);
        }
    }
    return entries;
}

std::vector<pid_t> processIds(const std::string& proc) {
    // Above the kernel's largest pid_max, 2^22.
    constexpr std::size_t processCap = std::size_t{1} << 23U;
    std::vector<pid_t> pids;
    for (const std::string& name : directoryEntries(proc, processCap)) {
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc{} && end == name.data() + name.size() && pid > 0) {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace linkreport::owners

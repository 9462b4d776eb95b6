// SPDX-License-Identifier: MIT
#include "replacement/file_replacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <utility>

#include "base/file_reads.h"

namespace linkreport::replacement {

namespace {

constexpr std::string_view letters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t suffixLength = 6;

// A writer takes its lock just after making its file; a file touched this
// recently may be one in that moment.
constexpr std::time_t youngestStale = 60;

bool isTemporaryNameOf(std::string_view entry, std::string_view name) {
    if (entry.size() != name.size() + 2 + suffixLength || entry.front() != '.' ||
        entry.substr(1, name.size()) != name || entry[name.size() + 1] != '.') {
        return false;
    }
    return entry.substr(name.size() + 2).find_first_not_of(letters) == std::string_view::npos;
}

// Whether the temporary file `entry` of `directory` is a killed writer's:
// a regular file of this user, with no other name, untouched for a while and
// locked by no live writer.
bool isStale(int directory, const char* entry) {
    const base::Opened file =
        base::openAt(directory, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat status {};
    if (!file.fd || ::fstat(file.fd.get(), &status) != 0) return false;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1) {
        return false;
    }
    if (std::time(nullptr) - status.st_mtime < youngestStale) return false;
    return ::flock(file.fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Removes what killed writers of `name` left in `directory`; a directory
// that cannot be listed keeps them, and the write goes on.
void removeStaleTemporaries(int directory, std::string_view name) {
    base::DirectoryEntries entries(directory, ".");
    while (const std::optional<std::string_view> entry = entries.next()) {
        if (!isTemporaryNameOf(*entry, name)) continue;
        const std::string stale(*entry);
        if (isStale(directory, stale.c_str())) (void)::unlinkat(directory, stale.c_str(), 0);
    }
}

// A fresh name for a temporary file of `name`, or the errno of getrandom.
int temporaryName(std::string_view name, std::string& out) {
    std::array<unsigned char, suffixLength> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        return errno != 0 ? errno : EIO;
    }
    std::string made(name.size() + 2 + suffixLength, '.');
    name.copy(made.data() + 1, name.size());
    for (std::size_t i = 0; i < suffixLength; ++i) {
        made[name.size() + 2 + i] = letters[random[i] % letters.size()];
    }
    out = std::move(made);
    return 0;
}

}  // namespace

FileReplacement::FileReplacement(std::string_view path) : problem_(PathError{}) {
    PlaceOfFile place = placeOfFile(path);
    if (auto* refused = std::get_if<NotRegularFile>(&place)) {
        problem_ = *refused;
        return;
    }
    if (auto* unsafe = std::get_if<UnsafeStep>(&place)) {
        problem_ = std::move(*unsafe);
        return;
    }
    if (auto* failed = std::get_if<PathError>(&place)) {
        problem_ = *failed;
        return;
    }
    auto& found = std::get<FilePlace>(place);
    directory_ = std::move(found.directory);
    name_ = std::move(found.name);
    removeStaleTemporaries(directory_.get(), name_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (const int error = temporaryName(name_, temporary_); error != 0) {
            problem_ = PathError{error};
            temporary_.clear();
            return;
        }
        fd_ = base::UniqueFd(::openat(directory_.get(), temporary_.c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_) break;
        problem_ = PathError{errno};
        if (errno != EEXIST) break;
    }
    if (!fd_) {
        temporary_.clear();
        return;
    }
    // Held until the rename, so that no other run takes the file for a
    // killed writer's.
    if (::flock(fd_.get(), LOCK_EX) != 0 ||
        // Made 0600 under any umask; the collector may run as another user.
        ::fchmod(fd_.get(), 0644) != 0) {
        problem_ = PathError{errno};
        fd_.reset();
        return;
    }
    problem_ = PathError{0};
}

FileReplacement::~FileReplacement() {
    if (!committed_ && !temporary_.empty())
        (void)::unlinkat(directory_.get(), temporary_.c_str(), 0);
}

int FileReplacement::commit() {
    if (!fd_) {
        const auto* failed = std::get_if<PathError>(&problem_);
        return failed != nullptr && failed->error != 0 ? failed->error : EBADF;
    }
    // The rename must not reach the disk before the bytes do.
    if (::fsync(fd_.get()) != 0) return errno;
    if (::renameat(directory_.get(), temporary_.c_str(), directory_.get(), name_.c_str()) != 0) {
        return errno;
    }
    committed_ = true;
    // fsync has reported whatever the file system could not store.
    fd_.reset();
    // The rename itself is made durable; a directory that cannot be synced
    // (some file systems refuse) still holds the whole new file.
    const base::Opened readable = base::openAt(directory_.get(), ".", O_RDONLY | O_DIRECTORY);
    if (readable.fd) (void)::fsync(readable.fd.get());
    return 0;
}

}  // namespace linkreport::replacement

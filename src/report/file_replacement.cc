// SPDX-License-Identifier: MIT
#include "report/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace linkreport::report {

FileReplacement::FileReplacement(std::string path) : path_(std::move(path)) {
    const std::size_t slash = path_.rfind('/');
    directory_ = slash == std::string::npos ? "./" : path_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (name.empty()) {
        openError_ = EISDIR;
        return;
    }
    temporary_ = directory_ + "." + name + ".XXXXXX";
    fd_ = base::UniqueFd(::mkostemp(temporary_.data(), O_CLOEXEC));
    if (!fd_) {
        openError_ = errno;
        temporary_.clear();
        return;
    }
    // mkostemp makes it 0600; the collector may run as another user.
    if (::fchmod(fd_.get(), 0644) != 0) {
        openError_ = errno;
        fd_.reset();
    }
}

FileReplacement::~FileReplacement() {
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

int FileReplacement::commit() {
    if (!fd_) return openError_ != 0 ? openError_ : EBADF;
    // The rename must not reach the disk before the bytes do.
    if (::fsync(fd_.get()) != 0) return errno;
    // fsync has reported whatever the file system could not store.
    fd_.reset();
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return errno;
    committed_ = true;
    // The rename itself is made durable; a directory that cannot be synced
    // (some file systems refuse) still holds the whole new file.
    const base::UniqueFd parent(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) (void)::fsync(parent.get());
    return 0;
}

}  // namespace linkreport::report

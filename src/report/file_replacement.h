// SPDX-License-Identifier: MIT
// A file replaced whole, for readers that may open it at any moment (the
// node exporter's textfile collector): they see the old file or the new
// one, never a part of either.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace linkreport::report {

// A temporary file beside `path` (".NAME.XXXXXX", which the collector's
// "*.prom" leaves alone), mode 0644, that replaces `path` on commit().
// Until then, and whenever commit() fails, `path` is left as it was, and
// the temporary file is removed when this goes.
class FileReplacement {
public:
    explicit FileReplacement(std::string path);
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    // The temporary file, or -1 when it could not be made (openError()).
    int fd() const { return fd_.get(); }
    int openError() const { return openError_; }

    // Syncs the temporary file, renames it over `path`, then syncs the
    // directory: 0, or the errno of the step that failed.
    int commit();

private:
    std::string path_;
    std::string directory_;
    std::string temporary_;
    base::UniqueFd fd_;
    int openError_ = 0;
    bool committed_ = false;
};

}  // namespace linkreport::report

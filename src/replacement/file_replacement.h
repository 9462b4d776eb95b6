// SPDX-License-Identifier: MIT
// A file replaced whole, for readers that may open it at any moment (the
// node exporter's textfile collector): they see the old file or the new
// one, never a part of either.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/unique_fd.h"
#include "replacement/safe_path.h"

namespace linkreport::replacement {

// Why no temporary file was made: `path` is refused as placeOfFile says,
// or a system call failed.
using ReplacementProblem = std::variant<NotRegularFile, UnsafeStep, PathError>;

// A temporary file ".NAME.XXXXXX" (which the collector's "*.prom" leaves
// alone), mode 0644, in the directory placeOfFile finds for `path`, where
// it replaces NAME on commit(). Before it is made, the temporary files of
// that name that a killed writer of this user left there are removed.
// Until commit(), and whenever commit() fails, NAME is left as it was, and
// the temporary file is removed when this goes.
class FileReplacement {
public:
    explicit FileReplacement(std::string_view path);
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    // The temporary file, or -1 when it could not be made (problem()).
    int fd() const { return fd_.get(); }
    const ReplacementProblem& problem() const { return problem_; }

    // Syncs the temporary file, renames it over NAME in the same directory
    // descriptor, then syncs the directory: 0, or the errno of the step
    // that failed.
    int commit();

private:
    base::UniqueFd directory_;
    std::string name_;
    std::string temporary_;
    base::UniqueFd fd_;
    ReplacementProblem problem_;
    bool committed_ = false;
};

}  // namespace linkreport::replacement

// SPDX-License-Identifier: MIT
// A FUSE file system of the test's own, of one empty regular file, whose
// server never answers the FLUSH that a close sends, but for the one process
// it is told to serve: a close of its file by anyone else blocks for good,
// until the server stops. Speaks the kernel's protocol itself, over
// /dev/fuse, from a forked process that it stops by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace linkreport::testing {

class StallingFuse {
public:
    // Mounts on `directory`, which must be in a mount namespace of the
    // caller's own; see unavailable().
    explicit StallingFuse(const std::string& directory);
    StallingFuse(const StallingFuse&) = delete;
    StallingFuse& operator=(const StallingFuse&) = delete;
    // Stops the server (every close it left waiting then fails) and
    // unmounts.
    ~StallingFuse();

    // Why there is no such file system here (no /dev/fuse, no fuse module),
    // or "".
    const std::string& unavailable() const { return unavailable_; }
    // The one file.
    std::string file() const { return directory_ + "/f"; }
    // Answers the FLUSHes of process `pid` from now on.
    void serveFlushesOf(pid_t pid) const;
    // The pid of the next process whose FLUSH was left unanswered, waiting
    // at most `guard` for one (a failure guard, not a wait); 0 if none came.
    pid_t nextUnanswered(std::chrono::milliseconds guard);
    void stop();

private:
    std::string directory_;
    std::string unavailable_;
    pid_t server_ = -1;
    int control_ = -1;
    int reports_ = -1;
    bool mounted_ = false;
};

}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
#include "netns/child.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace linkreport::testing {

// The result of `body` returns as an exit status, so only its low eight bits survive: 256 reads as
// 0. A failed fork also gives -1.
int runInChild(const std::function<int()>& body) {
    // Output still buffered here would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        int code = 125;
        try {
            code = body();
        } catch (const std::exception&) {
            code = 126;
        }
        // _exit: the child must not run the test framework's exit handlers.
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool becomeNobody() {
    // The user id goes last: without root, the groups could no longer be changed.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobodyId, nobodyId, nobodyId) == 0 &&
           ::setresuid(nobodyId, nobodyId, nobodyId) == 0;
}

}  // namespace linkreport::testing

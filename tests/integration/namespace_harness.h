// SPDX-License-Identifier: MIT
// Runs the real linkreport binary inside a network namespace of its own,
// after a shell script has built the links it should report.
//
// As root the namespace is a plain new network namespace; otherwise it is a
// new user namespace (mapping the caller to root) with a network namespace
// in it. Processes the setup script leaves running (for example a second
// namespace held open by `unshare -n sleep`) are killed and reaped before
// the run returns, and the namespaces vanish with their last process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace linkreport::testing {

using base::UniqueFd;

// Where the binary's standard output goes.
struct StandardOutput {
    enum class Kind { Capture, Closed, Descriptor };

    // Into a memory file whose bytes the run returns.
    static StandardOutput capture() { return {Kind::Capture, {}}; }
    // Descriptor 1 is closed when the binary starts.
    static StandardOutput closed() { return {Kind::Closed, {}}; }
    // Onto `fd`, which the run takes over: its copy in the test process is
    // closed once the binary has started, so that a reader sees end of file
    // (or EIO on a terminal) when the binary exits.
    static StandardOutput descriptor(UniqueFd fd) { return {Kind::Descriptor, std::move(fd)}; }

    Kind kind;
    UniqueFd fd;
};

struct RunSpec {
    // Run by /bin/sh with `set -e` inside the namespace before the binary.
    std::string setup{};
    std::vector<std::string> arguments{};
    // "NAME=value" entries. The binary and the script get these and a PATH
    // that reaches `ip`, and nothing else of the test's environment.
    std::vector<std::string> environment{};
    StandardOutput output = StandardOutput::capture();
};

struct RunResult {
    // Why no namespace could be made; empty when one was.
    std::string namespaceFailure;
    // The script's output when it failed; empty when it succeeded.
    std::string setupFailure;
    // The binary's status as waitpid reports it.
    int waitStatus = -1;
    // Standard output under StandardOutput::capture().
    std::string output;
    std::string errors;
};

// Starts the run, calls `whileRunning` (which may read from the other end
// of a descriptor given as standard output) and waits for it to finish.
RunResult runInNamespace(RunSpec spec, const std::function<void()>& whileRunning = {});

// "exited with status N" or "killed by signal N".
std::string describeWaitStatus(int status);

}  // namespace linkreport::testing

// Skips the test when no namespace could be made, and fails it when the
// setup script failed.
#define LINKREPORT_REQUIRE_BINARY_RAN(result)                                              \
    do {                                                                                   \
        if (!(result).namespaceFailure.empty()) GTEST_SKIP() << (result).namespaceFailure; \
        ASSERT_EQ((result).setupFailure, "") << "the setup script failed";                 \
    } while (false)

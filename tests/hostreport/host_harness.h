// SPDX-License-Identifier: MIT
// Runs the real linkreport-all binary against network namespaces that a
// shell script builds, and splits its output into one section per
// namespace.
//
// Namespaces are made with `ip netns add` and the like, so everything here
// needs root; names and paths carry the test's pid, since other tests make
// namespaces on the same machine at the same time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace linkreport::testing {

// Why these tests cannot run here, or "" when they can. Before any test
// runs, this process moves into a mount namespace of its own, with private
// propagation and a tmpfs on /run/netns and on /tmp, so that the tests'
// mounts, named namespaces and directories go with it.
std::string hostTestsUnavailable();

// Shell commands that unmount every nsfs mount of the mount namespace they
// run in, wherever it is, and fail if one stays.
extern const char* const dropNamespaceMounts;

struct ShellResult {
    int waitStatus = -1;
    // Standard output and standard error together.
    std::string output;
};

// Runs `script` with /bin/sh -e.
ShellResult runShell(const std::string& script);

struct BinaryRun {
    pid_t pid = -1;
    int waitStatus = -1;
    std::string output;
    std::string errors;
};

// Runs `launcher` (such as {"ip", "netns", "exec", NAME}) followed by the
// binary and `arguments`, with CI=true and the sanitizer settings of this
// environment. The process that execs the binary is the one started, so
// `pid` is the binary's.
BinaryRun runBinary(const std::vector<std::string>& launcher,
                    const std::vector<std::string>& arguments = {});

// The same, started and not waited for.
struct StartedBinary {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};
StartedBinary startBinary(const std::vector<std::string>& launcher,
                          const std::vector<std::string>& arguments = {});
// Waits for `started` to end, but no longer than `guard` (a failure guard,
// not a wait; negative: for as long as it takes): the run, or none while it
// still runs.
std::optional<BinaryRun> awaitBinary(StartedBinary& started, std::chrono::milliseconds guard);

// The output split at every header line. Each section runs from its
// header up to the next header; the last ends before the closing lines
// (a discovery or memory failure, then the "Not shown:" lines), which
// stand apart.
struct Sections {
    // By inode, each section's text with its header line; 0 for "unknown".
    std::map<std::uint64_t, std::string> byInode;
    // Inodes in the order of the output.
    std::vector<std::uint64_t> order;
    // The closing "Error ...:" lines.
    std::string errors;
    std::string notShown;
    // Text before the first header; empty in a good report.
    std::string preamble;
};

Sections splitSections(const std::string& output);

// All of the file `fd` is open on (a memfd, say), from its start.
std::string readAll(int fd);

// The inode of the namespace `file` names (a /proc/PID/ns/net or a bind
// mount); 0 when it cannot be read.
std::uint64_t namespaceInode(const std::string& file);

// "" when `section` (its header and its blocks) is made of whole blocks.
std::string sectionShapeProblem(const std::string& section);

// "" when `run` ended as every run must: by exit, with nothing on standard
// error, a report of whole sections that is not empty, and status 1
// exactly when an error line or a "Not shown:" line was written (0
// otherwise).
std::string runProblem(const BinaryRun& run);

}  // namespace linkreport::testing

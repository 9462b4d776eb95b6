// SPDX-License-Identifier: MIT
#include "host_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/report_shape.h"

namespace linkreport::testing {

const char* const dropNamespaceMounts =
    "nsfs_mounts() { awk '{ for (i = 7; i <= NF; i++) if ($i == \"-\") { if ($(i + 1) == "
    "\"nsfs\") print $5; break } }' /proc/self/mountinfo; }\n"
    "for round in 1 2 3; do for m in $(nsfs_mounts | sort -r); do "
    "umount -l \"$(printf %b \"$m\")\" 2>/dev/null || true; done; done\n"
    "! nsfs_mounts | grep . >&2\n";

// Runs shell scripts and the report binary as child processes, then takes the binary's output
// apart and checks it. A child writes into files in memory, which are read back once it has been
// reaped. The output is split at its header lines into sections, and `runProblem` works out from
// those which exit status the run should have had. The checks answer with a text saying what is
// wrong, or "" for success. The private mounts are made once per process, before the first test,
// and children inherit them through fork.
std::string readAll(int fd) {
    // The child's copies of the descriptor share its offset, which their writes left at the end,
    // hence the seek back to the start.
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

namespace {

// A file in memory, so that a child's output never blocks on a pipe.
int memoryFile(const char* name) {
    // Close-on-exec drops this descriptor in the program a child runs; the copies dup2 puts on 1
    // and 2 do not carry the flag and stay open.
    return ::memfd_create(name, MFD_CLOEXEC);
}

constexpr std::string_view headerStart = "Network namespace ";
constexpr std::string_view notShownStart = "Not shown: ";
// A report's own closing error lines; a link dump's error is indented or
// follows a header.
constexpr std::string_view closingErrorStart = "Error finding network namespaces: ";
constexpr std::string_view memoryLine = "Error making the report: cannot allocate memory\n";

// Every mount a test or its children make, `ip netns add`'s among them, is
// made in a mount namespace of this process's own, with a /run/netns and a
// /tmp of its own, so that neither they nor the test's files outlive its
// last process, however the run ends.
std::string enterPrivateMounts() {
    ::mkdir("/run/netns", 0755);
    // A build tree under /tmp (a clone made there) would vanish under a
    // /tmp of the test's own, and the binaries under test with it.
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    const bool builtUnderTmp = self.starts_with("/tmp/");
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("no mount namespace of the test's own: ") + std::strerror(errno);
    }
    // The namespaces the machine's runtimes and other users mounted
    // (/run/docker/netns, a /tmp of theirs) are not the tests' to see; they
    // go before anything is mounted over their paths.
    const ShellResult dropped = runShell(dropNamespaceMounts);
    if (dropped.waitStatus != 0)
        return "inherited nsfs mounts that would not go:\n" + dropped.output;
    if (::mount("none", "/run/netns", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") !=
            0 ||
        (!builtUnderTmp &&
         ::mount("none", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)) {
        return std::string("no mount namespace of the test's own: ") + std::strerror(errno);
    }
    return "";
}

// Before the first test, so that no test mounts in the machine's namespace.
class PrivateMounts : public ::testing::Environment {
public:
    // The answer is dropped because only the mounts are wanted here; a fixture asks again to learn
    // whether to skip.
    void SetUp() override { (void)hostTestsUnavailable(); }
};

[[maybe_unused]] ::testing::Environment* const privateMounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);

}  // namespace

std::string hostTestsUnavailable() {
    if (::geteuid() != 0) return "making named network namespaces needs root";
    // The static makes this happen once per process and keeps the answer. A second pass would
    // mount a new tmpfs over /run/netns and hide the namespaces already named there.
    static const std::string mounts = enterPrivateMounts();
    if (!mounts.empty()) return mounts;
    if (runShell("command -v ip && command -v unshare && command -v nsenter").waitStatus != 0) {
        return "ip, unshare or nsenter is missing";
    }
    return "";
}

ShellResult runShell(const std::string& script) {
    ShellResult result;
    const int out = memoryFile("shell-output");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::execl("/bin/sh", "sh", "-e", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    while (::waitpid(pid, &result.waitStatus, 0) < 0 && errno == EINTR) {
    }
    // A background process that inherited the output does not hold this up, as it would with a
    // pipe, but what it writes from now on is missed.
    result.output = readAll(out);
    ::close(out);
    return result;
}

StartedBinary startBinary(const std::vector<std::string>& launcher,
                          const std::vector<std::string>& arguments) {
    std::vector<std::string> command = launcher;
    command.emplace_back(LINKREPORT_ALL_BINARY);
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = binaryEnvironment();
    environment.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    StartedBinary started;
    started.out = memoryFile("binary-output");
    started.err = memoryFile("binary-errors");
    started.pid = ::fork();
    if (started.pid == 0) {
        ::dup2(started.out, 1);
        ::dup2(started.err, 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return started;
}

std::optional<BinaryRun> awaitBinary(StartedBinary& started, std::chrono::milliseconds guard) {
    BinaryRun run;
    run.pid = started.pid;
    if (guard.count() >= 0) {
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0U));
        pollfd ended{process, POLLIN, 0};
        const bool done = process < 0 || ::poll(&ended, 1, static_cast<int>(guard.count())) == 1;
        if (process >= 0) ::close(process);
        if (!done) return std::nullopt;
    }
    while (::waitpid(started.pid, &run.waitStatus, 0) < 0 && errno == EINTR) {
    }
    run.output = readAll(started.out);
    run.errors = readAll(started.err);
    ::close(started.out);
    ::close(started.err);
    started = StartedBinary{};
    return run;
}

BinaryRun runBinary(const std::vector<std::string>& launcher,
                    const std::vector<std::string>& arguments) {
    StartedBinary started = startBinary(launcher, arguments);
    return *awaitBinary(started, std::chrono::milliseconds(-1));
}

Sections splitSections(const std::string& output) {
    Sections sections;
    // Lines go to whichever text this points at until a known line start switches it. Inserting
    // into a std::map moves no element, so the pointer stays valid.
    std::string* current = &sections.preamble;
    std::string_view rest = output;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line =
            rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        if (line.starts_with(headerStart)) {
            // Parsing stops at the first character that is no digit: "7, current" gives 7, and
            // text without a number, such as "unknown", gives 0.
            const std::uint64_t inode =
                std::strtoull(line.data() + headerStart.size(), nullptr, 10);
            // An inode that turned up twice would stand twice here, while both texts would be
            // joined under one key in `byInode`.
            sections.order.push_back(inode);
            current = &sections.byInode[inode];
        } else if (line.starts_with(notShownStart)) {
            current = &sections.notShown;
        } else if (line.starts_with(closingErrorStart)) {
            current = &sections.errors;
        }
        current->append(line);
    }
    return sections;
}

std::uint64_t namespaceInode(const std::string& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

std::string sectionShapeProblem(const std::string& section) {
    const std::size_t header = section.find('\n');
    if (header == std::string::npos) return "the section has no complete header line";
    std::string_view blocks = std::string_view(section).substr(header + 1);
    // The owner lines, which whatever runs on the machine may add.
    static const std::regex ownerLine(
        "  (Docker|Podman|Kubernetes|containerd|CRI-O|nerdctl|LXC|systemd) .+");
    while (blocks.find('\n') != std::string_view::npos &&
           std::regex_match(std::string(blocks.substr(0, blocks.find('\n'))), ownerLine))
        blocks.remove_prefix(blocks.find('\n') + 1);
    if (blocks.starts_with("  Error entering namespace: ")) {
        return blocks.find('\n') + 2 == blocks.size() && blocks.ends_with("\n\n")
                   ? ""
                   : "the entry failure is not one line and a blank line";
    }
    // A failed address dump is said once, before the blocks.
    if (blocks.starts_with("  Error getting addresses: ")) {
        const std::size_t end = blocks.find('\n');
        if (blocks.substr(end, 2) != "\n\n")
            return "the address dump failure is not one line and a blank line";
        blocks.remove_prefix(end + 2);
    }
    return shapeProblem(blocks, true);
}

std::string runProblem(const BinaryRun& run) {
    if (!WIFEXITED(run.waitStatus))
        return "the binary did not exit: wait status " + std::to_string(run.waitStatus);
    if (!run.errors.empty()) return "the binary wrote to standard error: " + run.errors;
    if (run.output.empty()) return "the report is empty";
    std::string output = run.output;
    // Cut off before the split, which does not know this line and would append it to whatever text
    // came last.
    const bool outOfMemory = output.ends_with(memoryLine);
    if (outOfMemory) output.resize(output.size() - memoryLine.size());
    const Sections sections = splitSections(output);
    if (!sections.preamble.empty()) return "text before the first header: " + sections.preamble;
    bool partial = outOfMemory || !sections.errors.empty() || !sections.notShown.empty();
    for (const auto& [inode, text] : sections.byInode) {
        if (const std::string problem = sectionShapeProblem(text); !problem.empty())
            return problem + " in:\n" += text;
        // Both patterns include the preceding newline, so the words count only at the start of a
        // line and not inside a name.
        if (text.find("\n  Error ") != std::string::npos ||
            text.find("\nError listing links: ") != std::string::npos)
            partial = true;
    }
    const int status = WEXITSTATUS(run.waitStatus);
    if (status != (partial ? 1 : 0)) {
        return "exit status " + std::to_string(status) + " for a " +
               (partial ? "partial" : "whole") + " report:\n" + run.output;
    }
    return "";
}

}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
// linkreport-all's headers read back: processes whose names and mounts
// whose paths imitate a header's own delimiters, each in a network
// namespace of its own, and every header of the output parsed again into
// exactly the pids, names and paths behind it.
//
// The mounts are made in a private mount namespace of this test process,
// on a tmpfs over /tmp, and the processes die with it (PR_SET_PDEATHSIG),
// so nothing outlives the test however it ends.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host_harness.h"
#include "support/unescape.h"

namespace linkreport::testing {
namespace {

struct Process {
    std::int64_t pid = 0;
    std::string comm;
    bool operator==(const Process&) const = default;
};

struct Path {
    std::string path;
    // The pid named by " (mount namespace of pid P)", 0 without it.
    std::int64_t mountNamespaceOf = 0;
    bool operator==(const Path&) const = default;
};

void PrintTo(const Process& process, std::ostream* out) {
    *out << "pid " << process.pid << " (" << ::testing::PrintToString(process.comm) << ")";
}

void PrintTo(const Path& path, std::ostream* out) {
    *out << ::testing::PrintToString(path.path);
    if (path.mountNamespaceOf != 0) *out << " of pid " << path.mountNamespaceOf;
}

struct Header {
    std::uint64_t inode = 0;
    bool current = false;
    std::vector<Path> paths;
    std::vector<Process> processes;
    std::uint64_t more = 0;
};

// Takes the decimal number at the front of `text`.
template <typename Number>
std::optional<Number> takeNumber(std::string_view& text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

bool take(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Escaped names hold no raw "(", ")", "," or ":", so the first of them
// ends a name, and a header splits into its parts without guessing:
//   Network namespace INODE[, current][, PATH[ (mount namespace of pid P)]]...:
//   then " no processes", " no processes seen", or
//   " pid P (COMM)[, pid P (COMM)]...[ and N more][; some processes not seen]".
std::optional<Header> parseHeader(std::string_view line) {
    Header header;
    if (!take(line, "Network namespace ")) return std::nullopt;
    const auto inode = takeNumber<std::uint64_t>(line);
    if (!inode) return std::nullopt;
    header.inode = *inode;
    header.current = take(line, ", current");
    while (take(line, ", ")) {
        const std::size_t end = line.find_first_of(",:(");
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view shown = line.substr(0, end);
        line.remove_prefix(end);
        Path path;
        if (shown.ends_with(' ') && take(line, "(mount namespace of pid ")) {
            shown.remove_suffix(1);
            const auto pid = takeNumber<std::int64_t>(line);
            if (!pid || !take(line, ")")) return std::nullopt;
            path.mountNamespaceOf = *pid;
        }
        auto unescaped = unescapeName(shown);
        if (!unescaped || !unescaped->starts_with('/')) return std::nullopt;
        path.path = std::move(*unescaped);
        header.paths.push_back(std::move(path));
    }
    if (!take(line, ":")) return std::nullopt;
    if (line == " no processes" || line == " no processes seen") return header;
    do {
        if (!take(line, " pid ")) return std::nullopt;
        const auto pid = takeNumber<std::int64_t>(line);
        if (!pid || !take(line, " (")) return std::nullopt;
        const std::size_t end = line.find(')');
        if (end == std::string_view::npos) return std::nullopt;
        auto comm = unescapeName(line.substr(0, end));
        if (!comm) return std::nullopt;
        header.processes.push_back({*pid, std::move(*comm)});
        line.remove_prefix(end + 1);
    } while (take(line, ","));
    if (take(line, " and ")) {
        const auto more = takeNumber<std::uint64_t>(line);
        if (!more || !take(line, " more")) return std::nullopt;
        header.more = *more;
    }
    (void)take(line, "; some processes not seen");
    if (!line.empty()) return std::nullopt;
    return header;
}

// The parser itself, on headers of every form the binary writes or may
// write, so that the round trip below fails only on what the binary printed.
TEST(HeaderParser, ReadsEveryFormOfHeader) {
    const auto parsed = parseHeader(
        R"(Network namespace 7, current, /a\x2c b, /c (mount namespace of pid 9): pid 3 (s\x29), )"
        "pid 4 (t) and 2 more");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->inode, 7U);
    EXPECT_TRUE(parsed->current);
    EXPECT_EQ(parsed->paths, (std::vector<Path>{{"/a, b", 0}, {"/c", 9}}));
    EXPECT_EQ(parsed->processes, (std::vector<Process>{{3, "s)"}, {4, "t"}}));
    EXPECT_EQ(parsed->more, 2U);
    for (const char* good :
         {"Network namespace 7: no processes", "Network namespace 7: no processes seen",
          "Network namespace 7, /a: pid 1 (x)",
          "Network namespace 7: pid 1 (x) and 3 more; some processes not seen"}) {
        EXPECT_TRUE(parseHeader(good)) << good;
    }
    for (const char* bad :
         {"Network namespace 7", "Network namespace 7, a: no processes",
          "Network namespace 7: pid 1 (x), pid 2", R"(Network namespace 7: pid 1 (\q))",
          "Network namespace 7, /a (of 3): no processes",
          "Network namespace 7: no processes; some processes not seen"}) {
        EXPECT_FALSE(parseHeader(bad)) << bad;
    }
}

// A child in a network namespace of its own, named `comm`, that dies with
// this process; -1 when it could not be started.
pid_t startInOwnNetworkNamespace(const std::string& comm) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        char done = 1;
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::unshare(CLONE_NEWNET) != 0 ||
            ::prctl(PR_SET_NAME, comm.c_str()) != 0 || ::write(ready[1], &done, 1) != 1) {
            ::_exit(1);
        }
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    const bool started = pid > 0 && ::read(ready[0], &done, 1) == 1;
    ::close(ready[0]);
    if (pid > 0 && !started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return started ? pid : -1;
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Every directory above `path`, then `path` as an empty file.
bool makeFile(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    return fd >= 0 && ::close(fd) == 0;
}

// A namespace held only by a bind mount at `path`.
bool mountNewNamespace(const std::string& path) {
    if (!makeFile(path)) return false;
    const pid_t holder = startInOwnNetworkNamespace("holder");
    if (holder < 0) return false;
    const std::string file = "/proc/" + std::to_string(holder) + "/ns/net";
    const bool mounted = ::mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    stop(holder);
    return mounted;
}

// Process names at most 15 bytes long, the kernel's limit. One holds a
// bidirectional control on purpose.
// NOLINTBEGIN(misc-misleading-bidirectional)
const std::vector<std::string> processNames = {
    "x), pid 1 (init",  // a forged second process
    "a, pid 2 (b",      // another
    "n: no processes",  // a forged end of the header
    R"(a\x1b)",         // an escape's text
    "e\x1b[31m",        // ESC
    "r\xe2\x80\xaex",   // U+202E
    "\xe2\x80\x8bsh",   // U+200B
    "\xcc\x81lead",     // a combining mark first
};
// NOLINTEND(misc-misleading-bidirectional)

// Below the test's /tmp; the first imitates two paths.
const std::vector<std::string> pathEnds = {
    "/x, DIR/run/p", "/y: pid 1 (s)", "/a b", "/n\nl", "/t\tb", R"(/b\s)",
};

class HeaderRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hostTestsUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        // A build tree under /tmp would vanish under a /tmp of the test's own.
        std::error_code error;
        const bool builtUnderTmp =
            std::filesystem::read_symlink("/proc/self/exe", error).string().starts_with("/tmp/");
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            (!builtUnderTmp && ::mount("lrhr", "/tmp", "tmpfs", 0, "mode=0755") != 0)) {
            GTEST_SKIP() << "no private mount namespace with a tmpfs: " << std::strerror(errno);
        }
        char dir[] = "/tmp/lrhr-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        for (const std::string& end : pathEnds) {
            std::string path = dir + end;
            if (const std::size_t at = path.find("DIR"); at != std::string::npos) {
                path.replace(at, 3, dir);
            }
            ASSERT_TRUE(mountNewNamespace(path)) << path << ": " << std::strerror(errno);
            paths.push_back(path);
        }
        for (const std::string& name : processNames) {
            const pid_t pid = startInOwnNetworkNamespace(name);
            ASSERT_GT(pid, 0) << name;
            processes.push_back(pid);
        }
    }

    void TearDown() override {
        for (const pid_t pid : processes)
            stop(pid);
    }

    std::vector<std::string> paths;
    std::vector<pid_t> processes;
};

TEST_F(HeaderRoundTripTest, EveryHeaderGivesBackItsPidsNamesAndPaths) {
    const BinaryRun run = runBinary({});
    ASSERT_TRUE(WIFEXITED(run.waitStatus)) << run.errors;
    EXPECT_EQ(run.errors, "");
    const Sections sections = splitSections(run.output);
    EXPECT_EQ(sections.preamble, "");

    // Each header parses, and names the inode it was filed under.
    for (const auto& [inode, section] : sections.byInode) {
        const std::string line = section.substr(0, section.find('\n'));
        const auto header = parseHeader(line);
        ASSERT_TRUE(header) << line;
        EXPECT_EQ(header->inode, inode) << line;
    }
    const auto headerOf = [&](std::uint64_t inode) -> std::optional<Header> {
        const auto found = sections.byInode.find(inode);
        if (found == sections.byInode.end()) return std::nullopt;
        return parseHeader(found->second.substr(0, found->second.find('\n')));
    };

    for (std::size_t i = 0; i < processNames.size(); ++i) {
        const std::uint64_t inode =
            namespaceInode("/proc/" + std::to_string(processes[i]) + "/ns/net");
        const auto header = headerOf(inode);
        ASSERT_TRUE(header) << processNames[i] << "\n" << run.output;
        EXPECT_EQ(header->processes, (std::vector<Process>{{processes[i], processNames[i]}}))
            << processNames[i];
        EXPECT_TRUE(header->paths.empty()) << processNames[i];
        EXPECT_FALSE(header->current);
        EXPECT_EQ(header->more, 0U);
    }
    for (const std::string& path : paths) {
        const auto header = headerOf(namespaceInode(path));
        ASSERT_TRUE(header) << path << "\n" << run.output;
        EXPECT_EQ(header->paths, (std::vector<Path>{{path, 0}})) << path;
        EXPECT_TRUE(header->processes.empty()) << path;
        EXPECT_FALSE(header->current);
    }
}

}  // namespace
}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
// linkreport-all as a program: its command line and exit status, and what
// it reports where it cannot see or reach everything: inside a child user
// namespace, without /proc or with a foreign one, short of descriptors or
// of memory, with a namespace mounted only in another mount namespace, and
// while nobody reads its output. Every run must end by exit, with nothing
// on standard error, and with status 1 exactly when its report says that
// something is missing.

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_harness.h"
#include "support/stalling_fuse.h"

namespace linkreport::testing {
namespace {

int status(const BinaryRun& run) {
    return WIFEXITED(run.waitStatus) ? WEXITSTATUS(run.waitStatus) : -1;
}

// Runs `setup` with /bin/sh in a private mount namespace of its own, then
// execs the binary with `arguments` from that shell, so that the binary's
// pid is the shell's.
BinaryRun runAfter(const std::string& setup, const std::vector<std::string>& arguments = {},
                   const std::vector<std::string>& before = {}, const std::string& wrapper = "") {
    std::vector<std::string> launcher = before;
    std::string script = setup;
    script += "\nexec ";
    script += wrapper;
    script += R"( "$0" "$@")";
    launcher.insert(launcher.end(), {"sh", "-c", script});
    return runBinary(launcher, arguments);
}

bool canMakeUserNamespaces() {
    return runShell("unshare -U -r -n true").waitStatus == 0;
}

std::string sectionOf(const Sections& sections, std::uint64_t inode) {
    const auto found = sections.byInode.find(inode);
    return found == sections.byInode.end() ? "(no section for " + std::to_string(inode) + ")"
                                           : found->second;
}

// A uniquely named scratch namespace, deleted however the test ends.
class ScratchNamespace {
public:
    explicit ScratchNamespace(const std::string& what)
        : name_("lrp" + std::to_string(::getpid()) + "-" + what) {
        made_ = runShell("ip netns add " + name_).waitStatus == 0;
    }
    ScratchNamespace(const ScratchNamespace&) = delete;
    ScratchNamespace& operator=(const ScratchNamespace&) = delete;
    ~ScratchNamespace() { runShell("ip netns del " + name_ + " 2>/dev/null || true"); }

    const std::string& name() const { return name_; }
    std::string path() const { return "/run/netns/" + name_; }
    bool made() const { return made_; }
    std::uint64_t inode() const { return namespaceInode(path()); }

private:
    std::string name_;
    bool made_ = false;
};

// ---- The command line and the exit status.

struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string output;
    std::string errors;

    friend void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }
};

const CommandCase commandCases[] = {
    {"Version", {"--version"}, 0, "linkreport-all 0.1.0\n", ""},
    {"UnknownArgument",
     {"foo"},
     2,
     "",
     "linkreport-all: unrecognised argument 'foo'\nTry 'linkreport-all --help'.\n"},
    {"UnknownOptionAfterAnother",
     {"-x", "--help"},
     2,
     "",
     "linkreport-all: unrecognised argument '-x'\nTry 'linkreport-all --help'.\n"},
    {"JsonTakesNoUnknownArgument",
     {"--json", "-x"},
     2,
     "",
     "linkreport-all: unrecognised argument '-x'\nTry 'linkreport-all --help'.\n"},
    {"OneFormatOnly",
     {"--prometheus", "--json"},
     2,
     "",
     "linkreport-all: only one of --json and --prometheus may be given\nTry 'linkreport-all "
     "--help'.\n"},
    {"HelpAlone",
     {"--json", "--help"},
     2,
     "",
     "linkreport-all: --help and --version take no other argument\n"
     "Try 'linkreport-all --help'.\n"},
    {"OutputNeedsAFile",
     {"--prometheus", "--output"},
     2,
     "",
     "linkreport-all: missing value after --output\nTry 'linkreport-all --help'.\n"},
    {"EveryZero",
     {"--every", "0"},
     2,
     "",
     "linkreport-all: --every takes a number of seconds from 1 to 86400, not 0\n"
     "Try 'linkreport-all --help'.\n"},
    {"EveryNotANumber",
     {"--every", "1m"},
     2,
     "",
     "linkreport-all: --every takes a number of seconds from 1 to 86400, not 1m\n"
     "Try 'linkreport-all --help'.\n"},
    {"EveryTooLong",
     {"--every", "86401"},
     2,
     "",
     "linkreport-all: --every takes a number of seconds from 1 to 86400, not 86401\n"
     "Try 'linkreport-all --help'.\n"},
    {"OutputEmpty",
     {"--output", ""},
     2,
     "",
     "linkreport-all: --output needs a file name\nTry 'linkreport-all --help'.\n"},
    {"HostRootMissing",
     {"--host-root", "/nonexistent-linkreport-root"},
     2,
     "",
     "linkreport-all: --host-root /nonexistent-linkreport-root: no such file or directory\n"},
    {"HostRootNotADirectory",
     {"--json", "--host-root", "/proc/self/status"},
     2,
     "",
     "linkreport-all: --host-root /proc/self/status: not a directory\n"},
    {"HostRootEscaped",
     {"--host-root", "/nonexistent\x1b[2J"},
     2,
     "",
     "linkreport-all: --host-root /nonexistent\\x1b[2J: no such file or directory\n"},
    {"CheckTwice",
     {"--check", "--check"},
     2,
     "",
     "linkreport-all: --check may be given once\nTry 'linkreport-all --help'.\n"},
    {"CheckWithHelp",
     {"--check", "--help"},
     2,
     "",
     "linkreport-all: --help and --version take no other argument\n"
     "Try 'linkreport-all --help'.\n"},
    {"CheckIsNotMetrics",
     {"--check", "--prometheus"},
     2,
     "",
     "linkreport-all: --check writes the text or --json, not --prometheus\n"
     "Try 'linkreport-all --help'.\n"},
};

class CommandLineTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLineTest, AnswersWithoutReporting) {
    const CommandCase& c = GetParam();
    const BinaryRun run = runBinary({}, c.arguments);
    EXPECT_EQ(status(run), c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(commandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineHelpTest, UsageOnStandardOutput) {
    const BinaryRun run = runBinary({}, {"--help"});
    EXPECT_EQ(status(run), 0);
    EXPECT_TRUE(run.output.starts_with(
        "Usage: linkreport-all [--check] [--json | --prometheus] [--output FILE]\n"))
        << run.output;
    EXPECT_NE(run.output.find("Exit status: 0 for a whole report, 1 when"), std::string::npos);
    EXPECT_EQ(run.errors, "");
}

// Whole or partial, as the run can see: as root in a namespace of its own,
// as nobody (whose view of root's processes is refused), and in a child
// user namespace facing a namespace it may open but not enter.
struct StatusCase {
    const char* name;
    bool root;
    std::string setup;
    std::vector<std::string> before;
    int status;
    // A line the report must hold.
    std::string line;

    friend void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }
};

const StatusCase statusCases[] = {
    // Alone in its namespaces, with its own /proc and no mounts of others:
    // everything it can see is read, but its PID namespace is a child, so
    // the processes of the others are not seen, whatever /proc shows.
    {"ChildPidNamespace",
     true,
     // Every other nsfs mount goes too, wherever it is: a /tmp of its own
     // would hide a build tree under /tmp.
     "mount -t proc proc /proc\n" + std::string(dropNamespaceMounts) + "mount -t tmpfs none /run",
     {"unshare", "-m", "-n", "-p", "-f", "--propagation", "private"},
     1,
     ": pid 1 (linkreport-all); some processes not seen\n"
     "lo   65536 DOWN\n"},
    {"ProcessesNotInspected",
     true,
     "",
     {"unshare", "-n", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
     1,
     "Not shown: the network namespaces of "},
    {"NamespaceNotEntered",
     true,
     "",
     {"unshare", "-U", "-r", "-n"},
     1,
     "  Error entering namespace: operation not permitted\n"},
};

class ExitStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTest, SaysWhetherTheReportIsWhole) {
    const StatusCase& c = GetParam();
    if (c.root && !hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
    if (!c.root && !canMakeUserNamespaces()) GTEST_SKIP() << "no user namespaces here";
    // A namespace every run can open (its mount is world-readable) and
    // only root may enter.
    ScratchNamespace other("status");
    ASSERT_TRUE(other.made());
    const BinaryRun run = runAfter(c.setup, {}, c.before);
    EXPECT_EQ(runProblem(run), "");
    EXPECT_EQ(status(run), c.status) << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
    const std::string childLine =
        "Not shown: the processes of other PID namespaces (this program runs in a child PID "
        "namespace)\n";
    EXPECT_EQ(run.output.ends_with(childLine), std::string(c.name) == "ChildPidNamespace")
        << run.output;
}

INSTANTIATE_TEST_SUITE_P(Table, ExitStatusTest, ::testing::ValuesIn(statusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Output that does not reach its reader: status 4, whatever the mode;
// said on standard error, except to a reader that chose to stop reading.

struct WriteErrorCase {
    const char* name;
    // Run in the shell that execs the binary, to give it its standard
    // output.
    std::string setup;
    std::vector<std::string> arguments;
    // The reason said, or "" for nothing on standard error.
    std::string reason;

    friend void PrintTo(const WriteErrorCase& c, std::ostream* out) { *out << c.name; }
};

// A pipe whose only reader is gone before the binary starts, with SIGPIPE
// ignored, so that every write fails with EPIPE.
const std::string brokenPipe =
    "trap '' PIPE; p=$(mktemp -u); mkfifo \"$p\"; exec 4<>\"$p\"; exec >\"$p\"; exec 4<&-; "
    "rm \"$p\"";

const WriteErrorCase writeErrorCases[] = {
    {"ReportToAFullDevice", "exec >/dev/full", {}, "no space left on device"},
    {"JsonToAFullDevice", "exec >/dev/full", {"--json"}, "no space left on device"},
    {"HelpToAFullDevice", "exec >/dev/full", {"--help"}, "no space left on device"},
    {"VersionToAFullDevice", "exec >/dev/full", {"--version"}, "no space left on device"},
    // EPIPE: the reader went away, and --every has no later reader either.
    {"ReportToAPipeWithoutReader", brokenPipe, {}, ""},
    {"JsonToAPipeWithoutReader", brokenPipe, {"--json"}, ""},
    {"MetricsEveryToAPipeWithoutReader", brokenPipe, {"--prometheus", "--every", "1"}, ""},
    {"HelpToAPipeWithoutReader", brokenPipe, {"--help"}, ""},
    {"ReportToAClosedOutput", "exec >&-", {}, "bad file descriptor"},
    {"VersionToAClosedOutput", "exec >&- <&-", {"--version"}, "bad file descriptor"},
};

class WriteErrorTest : public ::testing::TestWithParam<WriteErrorCase> {};

TEST_P(WriteErrorTest, IsSaidOnStandardErrorWithStatus4) {
    const WriteErrorCase& c = GetParam();
    // A small host of its own, so that a round takes no time; a run that
    // goes on writing to nobody then ends by timeout's status 124.
    const BinaryRun run = runAfter(
        c.setup, c.arguments, {"unshare", "-n", "-m", "-p", "-f", "--mount-proc"}, "timeout 60");
    if (status(run) == 127 || run.errors.find("unshare: ") == 0) {
        GTEST_SKIP() << "no network namespace of its own: " << run.errors;
    }
    EXPECT_EQ(status(run), 4) << run.errors;
    EXPECT_EQ(run.errors,
              c.reason.empty() ? "" : "linkreport-all: write error: " + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, WriteErrorTest, ::testing::ValuesIn(writeErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Closed standard input and error are no reason to fail, and the report
// still reaches standard output whole.
TEST(ClosedStandardDescriptorsTest, StandardInputAndErrorClosedLeaveTheReportAsItIs) {
    if (!hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
    const BinaryRun run = runAfter("ip link set lo up; exec <&- 2>&-", {}, {"unshare", "-n"});
    EXPECT_EQ(runProblem(run), "") << run.output;
    const Sections sections = splitSections(run.output);
    ASSERT_FALSE(sections.order.empty()) << run.output;
    EXPECT_NE(sections.byInode.at(sections.order.front()).find("\nlo   65536 UP\n   127.0.0.1/8\n"),
              std::string::npos)
        << run.output;
}

// ---- The way back: a thread that enters may never return home.

struct WayBackCase {
    const char* name;
    // Run before the binary, in the shell that execs it; it leaves the
    // inode of the namespace it made in $D/inode.
    std::string setup;
    std::vector<std::string> before;
    // The made namespace's section after its header.
    std::string madeSection;
    bool needsRoot;

    friend void PrintTo(const WayBackCase& c, std::ostream* out) { *out << c.name; }
};

// A namespace held by a process that sleeps, with a link that says it was
// read there.
constexpr const char* madeBySleeper = R"sh(
unshare -n sh -c 'ip link add wayback0 type bridge; exec sleep 60' </dev/null >/dev/null 2>&1 &
echo $! > "$D/pid"
for i in $(seq 500); do
  nsenter -t $! -n ip link show wayback0 >/dev/null 2>&1 && break
  sleep 0.01
done
stat -L -c %i /proc/$!/ns/net > "$D/inode"
)sh";

const WayBackCase wayBackCases[] = {
    {"AsRoot", madeBySleeper, {"unshare", "-n"}, "wayback0  ", true},
    {"ChildUserNamespaceEntersOneItOwns",
     madeBySleeper,
     {"unshare", "-U", "-r", "-n"},
     "wayback0  ",
     false},
    {"ChildUserNamespaceFacesOneItCannotEnter",
     "unshare -n --net=\"$D/held\" true 2>/dev/null || true\n"
     "stat -L -c %i \"$D/held\" > \"$D/inode\"\n"
     "exec unshare -U -r -n sh -c 'exec \"$0\" \"$@\"' \"$0\" \"$@\"",
     {},
     "  Error entering namespace: operation not permitted\n",
     true},
};

class WayBackTest : public ::testing::TestWithParam<WayBackCase> {};

TEST_P(WayBackTest, EveryReadableNamespaceIsReportedAndNothingAborts) {
    const WayBackCase& c = GetParam();
    if (c.needsRoot && !hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
    if (!canMakeUserNamespaces()) GTEST_SKIP() << "no user namespaces here";
    char dir[] = "/tmp/lrp-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string directory = dir;
    ::chmod(dir, 0755);
    const std::string file = directory + "/held";
    if (c.needsRoot) ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    // The mount of the namespace root holds is made in a mount namespace of
    // the test's own, which ends with the run.
    const std::vector<std::string> before =
        c.needsRoot && c.before.empty()
            ? std::vector<std::string>{"unshare", "-m", "--propagation", "private"}
            : c.before;
    const BinaryRun run = runAfter("D='" + directory + "'\n" + c.setup, {}, before);
    const std::string inodeText = [&] {
        const ShellResult read = runShell("cat '" + directory + "/inode'");
        return read.output;
    }();
    runShell("[ -s '" + directory + "/pid' ] && kill $(cat '" + directory + "/pid'); rm -rf '" +
             directory + "'");
    EXPECT_EQ(runProblem(run), "") << run.output;
    ASSERT_FALSE(inodeText.empty());
    const Sections sections = splitSections(run.output);
    ASSERT_FALSE(sections.order.empty());
    EXPECT_NE(sections.byInode.at(sections.order.front()).find(", current"), std::string::npos);
    const std::string made = sectionOf(sections, std::stoull(inodeText));
    EXPECT_NE(made.find("\n" + c.madeSection), std::string::npos) << made;
}

INSTANTIATE_TEST_SUITE_P(Table, WayBackTest, ::testing::ValuesIn(wayBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Discovery that fails: the current namespace is still reported.

struct DiscoveryFailureCase {
    const char* name;
    std::string setup;
    std::vector<std::string> before;
    std::string wrapper;
    // Whether the current namespace's links can still be listed.
    bool linksListed;
    // Whether the run must fall short; otherwise it only has to say so
    // where it does.
    bool fails;

    friend void PrintTo(const DiscoveryFailureCase& c, std::ostream* out) { *out << c.name; }
};

const std::vector<std::string> privateMounts{"unshare", "-m", "-n", "--propagation", "private"};

const DiscoveryFailureCase discoveryFailureCases[] = {
    {"ProcAnEmptyTmpfs", "mount -t tmpfs none /proc", privateMounts, "", true, true},
    {"OwnMountinfoUnreadable", "mount -t tmpfs none /proc/$$", privateMounts, "", true, true},
    {"ThreeDescriptors", "", {"unshare", "-n"}, "prlimit --nofile=3:3", false, true},
    {"FourDescriptors", "", {"unshare", "-n"}, "prlimit --nofile=4:4", false, true},
    {"FiveDescriptors", "", {"unshare", "-n"}, "prlimit --nofile=5:5", false, false},
};

class DiscoveryFailureTest : public ::testing::TestWithParam<DiscoveryFailureCase> {};

TEST_P(DiscoveryFailureTest, IsOneLineAndTheCurrentNamespaceIsStillThere) {
#if LINKREPORT_SANITIZED
    GTEST_SKIP() << "the sanitizers' own runtime needs /proc and spare descriptors, which this "
                    "run takes away";
#endif
    const DiscoveryFailureCase& c = GetParam();
    if (!hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
    // The binary's descriptors 0 to 2 are all it has under a limit of 3.
    const BinaryRun run = runAfter("ip link set lo up\n" + c.setup, {}, c.before, c.wrapper);
    if (status(run) == 127 &&
        run.errors.find("error while loading shared libraries") != std::string::npos) {
        GTEST_SKIP() << "a dynamically linked build cannot load its libraries with this limit";
    }
    EXPECT_EQ(runProblem(run), "") << run.output;
    if (c.fails) {
        EXPECT_EQ(status(run), 1) << run.output;
    }
    const Sections sections = splitSections(run.output);
    ASSERT_FALSE(sections.order.empty()) << run.output;
    const std::string& current = sections.byInode.at(sections.order.front());
    EXPECT_NE(current.substr(0, current.find('\n')).find(", current"), std::string::npos)
        << current;
    if (c.linksListed) {
        EXPECT_NE(current.find("\nlo   65536 UP\n   127.0.0.1/8\n"), std::string::npos) << current;
    }
    EXPECT_FALSE(current.substr(0, current.find('\n')).ends_with(": no processes")) << current;
    if (c.fails) {
        EXPECT_TRUE(sections.errors.starts_with("Error finding network namespaces: ") ||
                    current.find("Error listing links: too many open files") != std::string::npos)
            << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DiscoveryFailureTest, ::testing::ValuesIn(discoveryFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A /proc of another pid namespace lists processes that are not this
// one, in this very network namespace: it is still the current one.
TEST(ForeignProcTest, TheCurrentSectionIsThereAndMarked) {
#if LINKREPORT_SANITIZED
    GTEST_SKIP() << "the sanitizers' own runtime needs /proc and spare descriptors, which this "
                    "run takes away";
#endif
    if (!hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
    char dir[] = "/tmp/lrp-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string d = dir;
    const BinaryRun run = runAfter(
        "ip link set lo up\n"
        "unshare -p -f --kill-child sh -c 'mount -t proc proc /proc; exec sleep 30' "
        "</dev/null >/dev/null 2>&1 &\n"
        "echo $! > " +
            d +
            "/pid\n"
            "for i in $(seq 500); do [ -e /proc/1/comm ] && [ \"$(cat /proc/1/comm)\" = sleep ] && "
            "break; "
            "sleep 0.01; done",
        {}, privateMounts);
    runShell("kill $(cat " + d + "/pid); rm -rf " + d);
    EXPECT_EQ(runProblem(run), "") << run.output;
    const Sections sections = splitSections(run.output);
    ASSERT_FALSE(sections.order.empty()) << run.output;
    const std::string& current = sections.byInode.at(sections.order.front());
    EXPECT_NE(current.substr(0, current.find('\n')).find(", current"), std::string::npos)
        << current;
    EXPECT_NE(current.find("\nlo   65536 UP\n   127.0.0.1/8\n"), std::string::npos) << current;
    EXPECT_EQ(current.find("Error entering namespace"), std::string::npos) << current;
}

// ---- Out of memory.

TEST(MemoryTest, ASmallAddressSpaceEndsTheReportWithTheErrorLine) {
#if LINKREPORT_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any small limit";
#else
    if (!hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
    // Enough addresses that the report needs megabytes; the limits step up
    // from where the program cannot even start to where it has room.
    ScratchNamespace many("memory");
    ASSERT_TRUE(many.made());
    ASSERT_EQ(runShell("ip -n " + many.name() +
                       " link add big type bridge\n"
                       "for a in $(seq 0 15); do for b in $(seq 1 250); do "
                       "echo \"address add 10.9.$a.$b/32 dev big\"; done; done | ip -n " +
                       many.name() + " -batch -")
                  .waitStatus,
              0);
    bool sawTheLine = false;
    for (int megabytes = 4; megabytes <= 64; megabytes += 2) {
        const std::string limit = std::to_string(megabytes << 20U);
        const BinaryRun run = runBinary(
            {"ip", "netns", "exec", many.name(), "prlimit", "--as=" + limit + ":" += limit});
        if (status(run) == 127 || run.output.empty()) continue;  // could not start
        EXPECT_EQ(runProblem(run), "") << megabytes << " MiB:\n" << run.output.substr(0, 2000);
        if (run.output.ends_with("Error making the report: cannot allocate memory\n")) {
            sawTheLine = true;
        }
    }
    EXPECT_TRUE(sawTheLine) << "no limit ran the program out of memory";
#endif
}

// ---- Nothing held while the report is written.

TEST(PinTest, ANamespaceDeletedWhileTheReportWaitsForItsReaderGoesAway) {
    if (!hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
    ScratchNamespace home("pinhome");
    ScratchNamespace away("pinaway");
    ASSERT_TRUE(home.made() && away.made());
    // More than a 4 KiB pipe holds, and a veth to the namespace that goes.
    ASSERT_EQ(
        runShell("for i in $(seq 200); do echo link add filler$i type bridge; done | ip -n " +
                 home.name() +
                 " -batch -\n"
                 "ip -n " +
                 home.name() + " link add hostend type veth peer name farend netns " + away.name())
            .waitStatus,
        0);
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        const std::string binary = LINKREPORT_ALL_BINARY;
        ::execlp("ip", "ip", "netns", "exec", home.name().c_str(), binary.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Wait until the report fills the pipe and its write blocks, however
    // long a loaded host makes the reading; the test's timeout bounds it.
    const auto full = [&] {
        int queued = 0;
        return ::ioctl(pipeFds[0], FIONREAD, &queued) == 0 && queued >= 4096;
    };
    const auto running = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    };
    while (!full() && running())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(full()) << "the report ended before it filled the pipe";
    const ShellResult held =
        runShell("ls -l /proc/" + std::to_string(pid) + "/fd | grep -c 'net:\\[' || true");
    EXPECT_EQ(held.output, "0\n") << "namespace descriptors are open while writing";
    runShell("ip netns del " + away.name());
    // The kernel takes the pair away once nothing holds the namespace; a
    // descriptor the report kept would hold it, and the test would time out.
    while (runShell("ip -n " + home.name() + " link show hostend >/dev/null 2>&1").waitStatus == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string output;
    char buffer[65536];
    for (ssize_t got = 0; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeFds[0]);
    int waitStatus = 0;
    ::waitpid(pid, &waitStatus, 0);
    EXPECT_TRUE(WIFEXITED(waitStatus)) << waitStatus;
    EXPECT_NE(output.find("\nhostend  "), std::string::npos);
}

// ---- A namespace mounted only in another mount namespace.

TEST(OtherMountNamespaceTest, IsListedWithWhoseMountAndItsPeerNamedBothWays) {
    if (!hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
    ScratchNamespace home("mnthome");
    ASSERT_TRUE(home.made());
    char dir[] = "/tmp/lrp-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/x";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    const ShellResult made =
        runShell("ip netns exec " + home.name() +
                 " unshare -m --propagation private sh -c '"
                 "unshare --net=" +
                 file +
                 " true; "
                 "ip link add rvA type veth peer name rvB netns " +
                 file +
                 "; "
                 "exec sleep 60' </dev/null >/dev/null 2>&1 &\n"
                 "echo $!\n"
                 "for i in $(seq 500); do ip -n " +
                 home.name() + " link show rvA >/dev/null 2>&1 && break; sleep 0.01; done");
    ASSERT_EQ(made.waitStatus, 0) << made.output;
    const std::string holder = made.output.substr(0, made.output.find('\n'));
    const ShellResult inodeOf = runShell("nsenter -t " + holder + " -m stat -L -c %i " + file);
    const BinaryRun run = runBinary({"ip", "netns", "exec", home.name()});
    runShell("kill " + holder + "; rm -rf '" + std::string(dir) + "'");
    EXPECT_EQ(runProblem(run), "") << run.output;
    ASSERT_EQ(inodeOf.waitStatus, 0) << inodeOf.output;
    const std::uint64_t inode = std::stoull(inodeOf.output);
    const Sections sections = splitSections(run.output);
    const std::string hidden = sectionOf(sections, inode);
    EXPECT_TRUE(hidden.starts_with("Network namespace " + std::to_string(inode) + ", " + file +
                                   " (mount namespace of pid "))
        << hidden;
    EXPECT_NE(hidden.find("   Peer: rvA in network namespace " + std::to_string(home.inode())),
              std::string::npos)
        << hidden;
    EXPECT_NE(sectionOf(sections, home.inode())
                  .find("   Peer: rvB in network namespace " + std::to_string(inode)),
              std::string::npos)
        << run.output;
}

// ---- A namespace held only by a descriptor opened through its mount point.

TEST(PathDescriptorTest, KeepsItsNamespaceOnceTheMountIsGoneWithItsHolderAndPeer) {
    if (!hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
    ScratchNamespace home("pathhome");
    ScratchNamespace away("pathaway");
    ASSERT_TRUE(home.made() && away.made());
    const std::uint64_t inode = away.inode();
    // The descriptor reads as the path, and as "/" once it is unmounted.
    const ShellResult held =
        runShell("ip -n " + home.name() + " link add pdhost type veth peer name pdaway netns " +
                 away.name() + "\nsh -c 'exec 7<\"$0\"; exec sleep 600' " + away.path() +
                 " </dev/null >/dev/null 2>&1 &\n"
                 "echo $!\n"
                 "for i in $(seq 500); do [ \"$(readlink /proc/$!/fd/7)\" = " +
                 away.path() +
                 " ] && [ \"$(cat /proc/$!/comm)\" = sleep ] && break; sleep 0.01; done\n"
                 "ip netns del " +
                 away.name());
    ASSERT_EQ(held.waitStatus, 0) << held.output;
    const std::string holder = held.output.substr(0, held.output.find('\n'));
    const BinaryRun run = runBinary({"ip", "netns", "exec", home.name()});
    runShell("kill " + holder);
    EXPECT_EQ(runProblem(run), "") << run.output;
    const Sections sections = splitSections(run.output);
    const std::string section = sectionOf(sections, inode);
    EXPECT_TRUE(section.starts_with("Network namespace " + std::to_string(inode) + ": pid " +
                                    holder + " (sleep)"))
        << section;
    EXPECT_NE(section.find("   Peer: pdhost in network namespace " + std::to_string(home.inode())),
              std::string::npos)
        << section;
    EXPECT_NE(sectionOf(sections, home.inode())
                  .find("   Peer: pdaway in network namespace " + std::to_string(inode)),
              std::string::npos)
        << run.output;
}

// ---- A descriptor swapped for a FUSE file that never answers a close.

// A process with a namespace of its own that one UDP socket alone holds, at
// descriptor 900, which swaps descriptor 777 between a copy of that socket
// and a file of `fuse` as fast as it can. Stopped by its pid.
class Swapper {
public:
    explicit Swapper(StallingFuse& fuse) {
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
        const std::string file = fuse.file();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int home = ::open("/proc/self/ns/net", O_RDONLY);
            std::uint64_t inode = 0;
            struct stat status {};
            if (home < 0 || ::unshare(CLONE_NEWNET) != 0 ||
                ::stat("/proc/self/ns/net", &status) != 0)
                ::_exit(1);
            inode = status.st_ino;
            const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
            const int opened = ::open(file.c_str(), O_RDONLY);
            char c = 0;
            if (socket < 0 || opened < 0 || ::setns(home, CLONE_NEWNET) != 0 ||
                ::dup2(socket, 900) != 900 || ::close(socket) != 0 ||
                ::write(ready[1], &inode, sizeof inode) != sizeof inode ||
                ::read(go[0], &c, 1) != 1)
                ::_exit(1);
            for (;;) {
                ::dup2(900, 777);
                ::dup2(opened, 777);
            }
        }
        ::close(ready[1]);
        ::close(go[0]);
        if (pid_ > 0 && ::read(ready[0], &inode_, sizeof inode_) == sizeof inode_) {
            // Its own closes of the file are answered.
            fuse.serveFlushesOf(pid_);
            // A swapper never told to go never holds the socket, which the test then reports.
            if (::write(go[1], "1", 1) != 1) inode_ = 0;
        }
        ::close(ready[0]);
        ::close(go[1]);
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    ~Swapper() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    // The namespace that only its socket holds; 0 if it failed.
    std::uint64_t inode() const { return inode_; }

private:
    pid_t pid_ = -1;
    std::uint64_t inode_ = 0;
};

// Far longer than any run takes: only a run that blocks reaches it.
constexpr std::chrono::seconds runGuard{120};

class StallingFuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
        char directory[] = "/tmp/lrp-fuse-XXXXXX";
        ASSERT_NE(::mkdtemp(directory), nullptr);
        directory_ = directory;
        fuse_.emplace(directory_);
        if (!fuse_->unavailable().empty()) GTEST_SKIP() << fuse_->unavailable();
        swapper_.emplace(*fuse_);
        ASSERT_NE(swapper_->inode(), 0U) << "the swapper made no namespace";
    }
    void TearDown() override {
        // The server first: every close it left waiting then ends.
        if (fuse_) fuse_->stop();
        swapper_.reset();
        fuse_.reset();
        if (!directory_.empty()) ::rmdir(directory_.c_str());
    }

    // Waits for `started` within the guard; where it blocked, fails, and
    // stops the server so that it can end.
    BinaryRun finish(StartedBinary& started) {
        std::optional<BinaryRun> run = awaitBinary(started, runGuard);
        if (run) return *run;
        ADD_FAILURE() << "linkreport-all blocked";
        fuse_->stop();
        return *awaitBinary(started, std::chrono::milliseconds(-1));
    }

    std::string directory_;
    std::optional<StallingFuse> fuse_;
    std::optional<Swapper> swapper_;
};

TEST_F(StallingFuseTest, EveryRunEndsAndFindsTheNamespaceOfTheSocket) {
    int unanswered = 0;
    for (int round = 0; round < 6; ++round) {
        StartedBinary started = startBinary({});
        const BinaryRun run = finish(started);
        EXPECT_EQ(runProblem(run), "") << run.errors;
        const std::string section = sectionOf(splitSections(run.output), swapper_->inode());
        EXPECT_TRUE(section.find(": pid " + std::to_string(swapper_->pid()) + " (") !=
                    std::string::npos)
            << section;
        while (fuse_->nextUnanswered(std::chrono::milliseconds(0)) != 0)
            ++unanswered;
    }
    // How often a copy was the file, which a helper then closed.
    RecordProperty("unanswered_flushes", unanswered);
}

TEST_F(StallingFuseTest, SigtermEndsEvery) {
    const std::string output = directory_ + ".prom";
    StartedBinary started = startBinary({}, {"--every", "1", "--output", output});
    // Two rounds written: each replaces the file, a new inode each time.
    std::uint64_t first = 0;
    bool twice = false;
    const auto deadline = std::chrono::steady_clock::now() + runGuard;
    while (!twice && std::chrono::steady_clock::now() < deadline) {
        struct stat status {};
        if (::stat(output.c_str(), &status) == 0) {
            if (first == 0) first = status.st_ino;
            twice = status.st_ino != first;
        }
        if (!twice) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(twice) << "no second round was written";
    ::kill(started.pid, SIGTERM);
    const BinaryRun run = finish(started);
    EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0)
        << run.waitStatus << run.errors;
    ::unlink(output.c_str());
}

// ---- Unprivileged: mounts it cannot open, processes it cannot read.

TEST(UnprivilegedTest, ClosedMountsGetTheirHeadersAndUnreadProcessesAreNotNone) {
    if (!hostTestsUnavailable().empty()) GTEST_SKIP() << hostTestsUnavailable();
    char dir[] = "/tmp/lrp-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string closed = std::string(dir) + "/closed";
    ScratchNamespace open("unpriv");
    ASSERT_TRUE(open.made());
    // Root's sleeper lives in the namespace nobody can see through its
    // world-readable mount, but not through /proc.
    const std::string d = dir;
    const BinaryRun run = runAfter(
        "mkdir -m 0700 " + closed + " && touch " + closed + "/ns && unshare --net=" + closed +
            "/ns true\n"
            "stat -L -c %i " +
            closed + "/ns > " + d +
            "/inode\n"
            "ip netns exec " +
            open.name() +
            " sleep 60 </dev/null >/dev/null 2>&1 &\n"
            "echo $! > " +
            d +
            "/pid\n"
            "for i in $(seq 500); do [ \"$(readlink /proc/$!/ns/net)\" = "
            "\"net:[$(stat -L -c %i " +
            open.path() +
            ")]\" ] && break; sleep 0.01; done\n"
            "exec setpriv --reuid=nobody --regid=nogroup --clear-groups \"$0\" \"$@\"",
        {}, {"unshare", "-m", "--propagation", "private"});
    const ShellResult inode = runShell("cat " + d + "/inode");
    runShell("kill $(cat " + d + "/pid); rm -rf '" + d + "'");
    EXPECT_EQ(runProblem(run), "") << run.output;
    EXPECT_EQ(status(run), 1);
    const Sections sections = splitSections(run.output);
    const std::uint64_t closedInode = std::stoull(inode.output);
    EXPECT_EQ(sectionOf(sections, closedInode),
              "Network namespace " + std::to_string(closedInode) + ", " + closed +
                  "/ns: no processes seen\n  Error entering namespace: permission denied\n\n");
    EXPECT_EQ(sectionOf(sections, open.inode()),
              "Network namespace " + std::to_string(open.inode()) + ", " + open.path() +
                  ": no processes seen\n  Error entering namespace: operation not permitted\n\n");
}

}  // namespace
}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
#include "styling/colour_profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "styling/lower_case.h"
#include "styling/style.h"
#include "test_styler.h"

namespace linkreport::styling {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// What the programs append for `text` in `style`: rendered for the
// process-wide Styler's profile, which the first call decides.
std::string rendered(const Style& style, std::string_view text) {
    std::string out;
    render(out, style, text, currentProfile());
    return out;
}

class FakeEnvironment : public Environment {
public:
    explicit FakeEnvironment(Variables variables) : variables_(std::move(variables)) {}
    std::string get(std::string_view name) const override {
        const auto found = variables_.find(name);
        return found == variables_.end() ? std::string() : found->second;
    }

private:
    Variables variables_;
};

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct Pty {
    Descriptor controller;
    Descriptor terminal;
};

std::optional<Pty> openTerminal() {
    int controller = -1;
    int terminal = -1;
    if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) return std::nullopt;
    return Pty{Descriptor(controller), Descriptor(terminal)};
}

struct Pipe {
    Descriptor reader;
    Descriptor writer;
};

Pipe openPipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    return Pipe{Descriptor(ends[0]), Descriptor(ends[1])};
}

// Runs `body` in a forked child and returns its exit status, or -1 when it
// did not exit normally. The child only reports through the status, so
// each check in it returns its own non-zero code.
int exitStatusOfChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The process environment cleared of every variable the decision reads.
void clearColourVariables() {
    for (const char* name : {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "CI", "GOOGLE_CLOUD_SHELL",
                             "TERM", "COLORTERM", "TERM_PROGRAM"}) {
        ::unsetenv(name);
    }
}

enum class Output { Terminal, Pipe };

struct DecisionCase {
    const char* name;
    Variables variables;
    Output output;
    ColourProfile expected;
};

void PrintTo(const DecisionCase& c, std::ostream* out) {
    *out << c.name;
}

class DecisionTest : public testing::TestWithParam<DecisionCase> {};

// Every case goes through a Styler bound to a real terminal or a real pipe,
// so the terminal test and the CI rule take part as they do in a run.
TEST_P(DecisionTest, DecidesTheLevel) {
    const DecisionCase& c = GetParam();
    const FakeEnvironment environment(c.variables);
    std::optional<Pty> pty;
    Pipe pipe;
    int fd = -1;
    if (c.output == Output::Terminal) {
        pty = openTerminal();
        if (!pty) GTEST_SKIP() << "cannot open a pseudo-terminal here";
        fd = pty->terminal.get();
    } else {
        pipe = openPipe();
        fd = pipe.writer.get();
    }
    TestStyler styler(fd, environment);
    EXPECT_EQ(styler.detectColourProfile(), c.expected);
    EXPECT_EQ(styler.currentProfile(), c.expected);
}

constexpr auto TrueColour = ColourProfile::TrueColour;
constexpr auto Ansi256 = ColourProfile::Ansi256;
constexpr auto Ansi16 = ColourProfile::Ansi16;
constexpr auto Plain = ColourProfile::Plain;
constexpr auto Tty = Output::Terminal;
constexpr auto Piped = Output::Pipe;

const DecisionCase decisionCases[] = {
    // NO_COLOR overrides everything, but only when it is non-empty.
    {"NoColourBeatsForcing",
     {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}},
     Tty,
     Plain},
    {"NoColourBeatsForcingOnPipe", {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, Piped, Plain},
    {"NoColourEmpty", {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}}, Tty, Ansi256},
    // CLICOLOR=0 gives plain text unless forcing stops it.
    {"CliColourZero", {{"CLICOLOR", "0"}, {"TERM", "xterm-256color"}}, Tty, Plain},
    {"CliColourZeroForced",
     {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}},
     Tty,
     Ansi256},
    {"CliColourZeroForcedPlainLifted",
     {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "dumb"}},
     Tty,
     Ansi16},
    {"CliColourZeroForceZero",
     {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "0"}, {"TERM", "xterm-256color"}},
     Tty,
     Plain},
    {"CliColourOne", {{"CLICOLOR", "1"}, {"TERM", "xterm-256color"}}, Tty, Ansi256},
    {"CliColourOneNoTerm", {{"CLICOLOR", "1"}}, Tty, Plain},
    {"CliColourSpaceZero", {{"CLICOLOR", " 0"}, {"TERM", "xterm"}}, Tty, Ansi16},
    // A pipe is plain unless forced; any forcing value but "0" forces.
    {"Pipe", {{"TERM", "xterm-256color"}}, Piped, Plain},
    {"PipeForced", {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}}, Piped, Ansi16},
    {"PipeForcedFalse", {{"CLICOLOR_FORCE", "false"}}, Piped, Ansi16},
    {"PipeForceZero", {{"CLICOLOR_FORCE", "0"}}, Piped, Plain},
    {"PipeForceEmpty", {{"CLICOLOR_FORCE", ""}}, Piped, Plain},
    // CI makes a terminal count as none; forcing then gives 16 colours only.
    {"CiOnTerminal", {{"CI", "true"}, {"TERM", "xterm-256color"}}, Tty, Plain},
    {"CiOnTerminalForced",
     {{"CI", "true"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}},
     Tty,
     Ansi16},
    {"CiEmpty", {{"CI", ""}, {"TERM", "xterm-256color"}}, Tty, Ansi256},
    // Forcing lifts only a plain base.
    {"ForcingKeepsAnsi256", {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}}, Tty, Ansi256},
    {"ForcingKeepsTrueColour", {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-kitty"}}, Tty, TrueColour},
    // TERM, exact matches first, then substrings.
    {"TermXterm256", {{"TERM", "xterm-256color"}}, Tty, Ansi256},
    {"TermXterm", {{"TERM", "xterm"}}, Tty, Ansi16},
    {"TermLinux", {{"TERM", "linux"}}, Tty, Ansi16},
    {"TermKitty", {{"TERM", "xterm-kitty"}}, Tty, TrueColour},
    {"TermAlacritty", {{"TERM", "alacritty"}}, Tty, TrueColour},
    {"TermContour", {{"TERM", "contour"}}, Tty, TrueColour},
    {"TermRio", {{"TERM", "rio"}}, Tty, TrueColour},
    {"TermWezterm", {{"TERM", "wezterm"}}, Tty, TrueColour},
    {"TermGhostty", {{"TERM", "xterm-ghostty"}}, Tty, TrueColour},
    {"TermKittySuffixIsNotExact", {{"TERM", "xterm-kitty2"}}, Tty, Plain},
    {"TermUpperCase", {{"TERM", "XTERM"}}, Tty, Plain},
    {"TermLinuxUpperCase", {{"TERM", "Linux"}}, Tty, Plain},
    {"TermDumb", {{"TERM", "dumb"}}, Tty, Plain},
    {"TermVt100", {{"TERM", "vt100"}}, Tty, Plain},
    {"TermAnsi", {{"TERM", "ansi"}}, Tty, Ansi16},
    {"TermContainsAnsi", {{"TERM", "pcansi-m"}}, Tty, Ansi16},
    {"TermContainsColor", {{"TERM", "xterm-color"}}, Tty, Ansi16},
    {"TermContains256Color", {{"TERM", "rxvt-unicode-256color"}}, Tty, Ansi256},
    {"TermUnset", {}, Tty, Plain},
    {"TermOnPipe", {{"TERM", "xterm-kitty"}}, Piped, Plain},
    // COLORTERM is lower-cased and looked at before TERM.
    {"ColourTermTrueColorMixedCase",
     {{"COLORTERM", "TrueColor"}, {"TERM", "xterm"}},
     Tty,
     TrueColour},
    {"ColourTerm24bit", {{"COLORTERM", "24bit"}}, Tty, TrueColour},
    {"ColourTermYesLinux", {{"COLORTERM", "yes"}, {"TERM", "linux"}}, Tty, Ansi256},
    {"ColourTermTrueUpper", {{"COLORTERM", "TRUE"}, {"TERM", "dumb"}}, Tty, Ansi256},
    {"ColourTermOtherFallsToTerm", {{"COLORTERM", "no"}, {"TERM", "xterm"}}, Tty, Ansi16},
    {"ColourTermPaddedFallsToTerm", {{"COLORTERM", "truecolor "}, {"TERM", "xterm"}}, Tty, Ansi16},
    {"ColourTermOnPipe", {{"COLORTERM", "truecolor"}}, Piped, Plain},
    // Only U+0130 among the non-ASCII characters can complete "24bit".
    {"ColourTermCapitalIWithDot",
     {{"COLORTERM", "24B\xC4\xB0T"}, {"TERM", "dumb"}},
     Tty,
     TrueColour},
    {"ColourTermDotlessI", {{"COLORTERM", "24b\xC4\xB1t"}, {"TERM", "dumb"}}, Tty, Plain},
    // The screen rule, lifted only by TERM_PROGRAM exactly "tmux".
    {"ScreenTrueColour", {{"COLORTERM", "truecolor"}, {"TERM", "screen-256color"}}, Tty, Ansi256},
    {"ScreenInTmux",
     {{"COLORTERM", "truecolor"}, {"TERM", "screen-256color"}, {"TERM_PROGRAM", "tmux"}},
     Tty,
     TrueColour},
    {"ScreenInUpperTmux",
     {{"COLORTERM", "truecolor"}, {"TERM", "screen-256color"}, {"TERM_PROGRAM", "TMUX"}},
     Tty,
     Ansi256},
    {"ScreenAlone", {{"COLORTERM", "24bit"}, {"TERM", "screen"}}, Tty, Ansi256},
    {"ScreenTooShort", {{"COLORTERM", "24bit"}, {"TERM", "scree"}}, Tty, TrueColour},
    {"ScreenNotAtStart", {{"COLORTERM", "24bit"}, {"TERM", "xscreen"}}, Tty, TrueColour},
    {"ScreenWithoutColourTerm", {{"TERM", "screen"}}, Tty, Plain},
    // GOOGLE_CLOUD_SHELL counts only on a terminal and only as "true".
    {"CloudShellDumb", {{"GOOGLE_CLOUD_SHELL", "true"}, {"TERM", "dumb"}}, Tty, TrueColour},
    {"CloudShellPipe", {{"GOOGLE_CLOUD_SHELL", "true"}, {"TERM", "dumb"}}, Piped, Plain},
    {"CloudShellUpperCase", {{"GOOGLE_CLOUD_SHELL", "TRUE"}, {"TERM", "dumb"}}, Tty, Plain},
    {"CloudShellBeatsColourTerm",
     {{"GOOGLE_CLOUD_SHELL", "true"}, {"COLORTERM", "yes"}, {"TERM", "screen"}},
     Tty,
     TrueColour},
};

INSTANTIATE_TEST_SUITE_P(Environments, DecisionTest, testing::ValuesIn(decisionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LowerCaseForComparison, MapsOnlyWhatCanBecomeAscii) {
    const struct {
        std::string_view text;
        std::string_view lower;
    } cases[] = {
        {"", ""},
        {"TrueColor", "truecolor"},
        {"AZ@[`az{", "az@[`az{"},
        {"24B\xC4\xB0T", "24bit"},           // U+0130 is "i"
        {"\xE2\x84\xAA", "k"},               // U+212A KELVIN SIGN is "k"
        {"\xC3\x89", "\xC3\x89"},            // É: lower case is not ASCII, kept
        {"\xC4\xB1", "\xC4\xB1"},            // dotless ı, kept
        {"\xC4", "\xC4"},                    // a lone lead byte, kept
        {"\xE2\x84", "\xE2\x84"},            // a cut-short KELVIN SIGN, kept
        {"\xE2\x84\xABX", "\xE2\x84\xABx"},  // U+212B is not U+212A
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowerCaseForComparison(c.text), c.lower) << testing::PrintToString(c.text);
    }
}

TEST(OutputIsTerminal, AnswersFromTheDescriptor) {
    const FakeEnvironment quiet(Variables{});
    const FakeEnvironment ci(Variables{{"CI", "true"}});
    const FakeEnvironment emptyCi(Variables{{"CI", ""}});

    Pipe pipe = openPipe();
    EXPECT_FALSE(outputIsTerminal(quiet, pipe.writer.get()));
    EXPECT_FALSE(outputIsTerminal(quiet, pipe.reader.get()));

    const Descriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(devNull.get(), 0);
    EXPECT_FALSE(outputIsTerminal(quiet, devNull.get()));

    int closed = -1;
    {
        const Pipe gone = openPipe();
        closed = gone.writer.get();
    }
    EXPECT_FALSE(outputIsTerminal(quiet, closed));
    EXPECT_FALSE(outputIsTerminal(quiet, -1));

    std::optional<Pty> pty = openTerminal();
    if (!pty) GTEST_SKIP() << "cannot open a pseudo-terminal here";
    EXPECT_TRUE(outputIsTerminal(quiet, pty->terminal.get()));
    EXPECT_TRUE(outputIsTerminal(emptyCi, pty->terminal.get()));
    EXPECT_FALSE(outputIsTerminal(ci, pty->terminal.get()));
}

// The process-wide styler tests descriptor 1 and the process environment;
// a child process gets its own descriptor 1 and environment to change.
TEST(ProcessStyler, TestsDescriptorOne) {
    std::optional<Pty> pty = openTerminal();
    if (!pty) GTEST_SKIP() << "cannot open a pseudo-terminal here";
    Pipe pipe = openPipe();
    const int status = exitStatusOfChild([&] {
        clearColourVariables();
        if (::dup2(pty->terminal.get(), STDOUT_FILENO) < 0) return 10;
        if (!Styler::instance().outputIsTerminal()) return 11;
        ::setenv("CI", "1", 1);
        if (Styler::instance().outputIsTerminal()) return 12;
        ::unsetenv("CI");
        if (::dup2(pipe.writer.get(), STDOUT_FILENO) < 0) return 13;
        if (Styler::instance().outputIsTerminal()) return 14;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Nothing in the parent process touches the process-wide styler, so each
// child starts with the decision not yet made.
TEST(ProcessStyler, FirstRenderDecidesAndTheDecisionHolds) {
    Pipe pipe = openPipe();
    const Style header = Style().withBold().withForeground("63");
    const int status = exitStatusOfChild([&] {
        if (::dup2(pipe.writer.get(), STDOUT_FILENO) < 0) return 10;
        clearColourVariables();
        // Set after the process started and before the first render: the
        // decision is made by that render, so it sees this.
        ::setenv("CLICOLOR_FORCE", "1", 1);
        if (rendered(header, "eth0") != "\x1b[1;94meth0\x1b[0m") return 11;
        ::setenv("NO_COLOR", "1", 1);
        if (Styler::instance().detectColourProfile() != ColourProfile::Plain) return 12;
        if (rendered(header, "eth0") != "\x1b[1;94meth0\x1b[0m") return 13;
        if (currentProfile() != ColourProfile::Ansi16) return 14;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProcessStyler, EmptyStyleRenderAlsoDecides) {
    Pipe pipe = openPipe();
    const int status = exitStatusOfChild([&] {
        if (::dup2(pipe.writer.get(), STDOUT_FILENO) < 0) return 10;
        clearColourVariables();
        ::setenv("CLICOLOR_FORCE", "1", 1);
        if (rendered(Style(), "a\tb") != "a    b") return 11;
        ::setenv("NO_COLOR", "1", 1);
        if (currentProfile() != ColourProfile::Ansi16) return 12;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Counts the decisions made: each reads NO_COLOR exactly once. The first
// read holds the decision open until every caller has been let go, so the
// others arrive while it runs.
class CountingEnvironment : public Environment {
public:
    CountingEnvironment(Variables variables, std::latch& allStarted)
        : variables_(std::move(variables)), allStarted_(allStarted) {}
    std::string get(std::string_view name) const override {
        if (name == "NO_COLOR" && decisions_.fetch_add(1) == 0) allStarted_.wait();
        const auto found = variables_.find(name);
        return found == variables_.end() ? std::string() : found->second;
    }
    int decisions() const { return decisions_.load(); }

private:
    Variables variables_;
    std::latch& allStarted_;
    mutable std::atomic<int> decisions_{0};
};

TEST(Styler, ConcurrentFirstCallsMakeOneDecision) {
    constexpr int callers = 8;
    std::latch allStarted(callers);
    const CountingEnvironment environment({{"CLICOLOR_FORCE", "1"}}, allStarted);
    Pipe pipe = openPipe();
    TestStyler styler(pipe.writer.get(), environment);

    std::vector<ColourProfile> seen(callers, ColourProfile::TrueColour);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < callers; ++i) {
            threads.emplace_back([&, i] {
                allStarted.count_down();
                seen[static_cast<std::size_t>(i)] = styler.currentProfile();
            });
        }
    }
    EXPECT_EQ(environment.decisions(), 1);
    // Plain, the stored value before the decision, would show a caller that
    // read without waiting.
    for (const ColourProfile profile : seen)
        EXPECT_EQ(profile, ColourProfile::Ansi16);
    EXPECT_EQ(styler.currentProfile(), ColourProfile::Ansi16);
    EXPECT_EQ(environment.decisions(), 1);
}

}  // namespace
}  // namespace linkreport::styling

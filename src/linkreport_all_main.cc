// SPDX-License-Identifier: MIT
// linkreport-all: every network namespace of the host, each with the
// containers, pods and machines in it and the report linkreport would print
// in it, and the far end of each veth pair named.
// Exits with status 0 for a whole report, 1 when a line of it says that
// something could not be read or shown, 2 for a usage error (an --output
// path it refuses among them) and 4 when what it wrote did not all reach
// its standard output or its --output file, unless the inherited SIGPIPE
// disposition ends it when its reader goes away; with SIGPIPE ignored, a
// reader that went away ends it with 4 and no word. With --every, it runs
// until SIGTERM or SIGINT ends it between two rounds, with status 0. With
// --check, 1 means a finding and 3 no finding in a partial report.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/unique_fd.h"
#include "hostreport/check_report.h"
#include "hostreport/exit_status.h"
#include "hostreport/host_model.h"
#include "hostreport/host_owners.h"
#include "hostreport/json_report.h"
#include "hostreport/namespace_access.h"
#include "hostreport/prometheus_report.h"
#include "hostreport/text_report.h"
#include "netns/namespaces.h"
#include "replacement/file_replacement.h"
#include "report/output.h"
#include "report/report.h"
#include "report/text_forms.h"
#include "rtnetlink/query_error.h"
#include "rtnetlink/socket_calls.h"
#include "styling/colour_profile.h"

#ifndef LINKREPORT_VERSION
#error "LINKREPORT_VERSION must be defined by the build"
#endif

namespace {

namespace hostreport = linkreport::hostreport;
namespace report = linkreport::report;
namespace styling = linkreport::styling;

constexpr std::string_view usage =
    "Usage: linkreport-all [--check] [--json | --prometheus] [--output FILE]\n"
    "                      [--every SECONDS] [--host-root DIR] [--max-links N]\n"
    "                      | --help | --version\n"
    "Report the links of every network namespace of the host, each under a header\n"
    "naming the namespace, its mounts and its processes, with the far end of each\n"
    "veth pair named. Exit status: 0 for a whole report, 1 when part of it could\n"
    "not be read or shown, 2 for a usage error, 4 when it could not be written.\n"
    "--json writes the same report as one JSON document, laid out as\n"
    "linkreport-all.schema.json describes; --prometheus writes it as Prometheus\n"
    "metrics, for the node exporter's textfile collector.\n"
    "--output FILE replaces FILE, a regular file or none, with the whole report once\n"
    "it is written, so that no reader sees a part of it; on failure the old file\n"
    "stays. --output - is standard output. --every SECONDS writes a fresh report\n"
    "every SECONDS until SIGTERM or SIGINT ends it, with status 0. --host-root DIR\n"
    "reads the container runtimes' files under DIR, for a container that mounts the\n"
    "host's root there. --max-links N (default 256) shows at most N links of each\n"
    "namespace but the program's own, and says how many it left out.\n"
    "--check lists instead the faults the report proves (leaked namespaces and\n"
    "veths, stale CNI leases and results, MTU mismatches, duplicate addresses,\n"
    "live veths facing dead ones), one line each, and exits as a Node Problem\n"
    "Detector custom plugin: 0 for no finding in a whole report, 1 for any\n"
    "finding, 3 for no finding in a partial report, 2 for a usage error, 4 when\n"
    "it could not be written. With --json it writes the JSON document, which\n"
    "always holds the findings, with that status.\n"
    "See linkreport-all(1).\n";

// A pod with CAP_NET_ADMIN in its own namespace chooses how many links it
// holds; this bounds what each such namespace costs a report.
constexpr std::size_t defaultMaxLinks = 256;

// Longer than a day between rounds is a mistake, not a schedule.
constexpr unsigned longestPeriod = 86400;

enum class Format { text, json, prometheus };

struct Options {
    Format format = Format::text;
    bool check = false;
    const char* output = nullptr;
    unsigned every = 0;
    const char* hostRoot = nullptr;
    std::size_t maxLinks = defaultMaxLinks;
};

bool isClosed(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A closed standard input or error is filled with /dev/null, so that no
// descriptor the program opens takes its place. Returns EBADF when standard
// output is closed, which no report can be written to; else 0.
int settleStandardDescriptors() {
    const int output = isClosed(STDOUT_FILENO) ? EBADF : 0;
    for (const int fd : {STDIN_FILENO, STDERR_FILENO}) {
        if (!isClosed(fd)) continue;
        // Left open for the rest of the run where it lands in place.
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || null == fd) continue;
        const linkreport::base::UniqueFd spare(null);
        (void)::dup2(spare.get(), fd);
    }
    return output;
}

// The status of a run whose writes ended with `writeError` (0 or an errno):
// `status`, unless a write or the final close of standard output failed,
// as a file system may tell only at close what it could not store.
int finish(int writeError, int status) {
    if (writeError == 0 && ::close(STDOUT_FILENO) != 0 && errno != EINTR) writeError = errno;
    if (writeError == 0) return status;
    // A reader that stopped reading (`| head`) wants no word about it, but
    // what it got was not the whole report.
    if (writeError == EPIPE) return linkreport::hostreport::exitWriteError;
    // Nothing is left to do if standard error cannot be written.
    try {
        (void)std::fprintf(stderr, "linkreport-all: write error: %s\n",
                           linkreport::rtnetlink::systemErrorText(writeError).c_str());
    } catch (const std::bad_alloc&) {
        (void)std::fputs("linkreport-all: write error\n", stderr);
    }
    return linkreport::hostreport::exitWriteError;
}

int usageError(const char* what, const char* argument = "") {
    // Nothing is left to do if standard error cannot be written; the
    // argument is the caller's own text, going to the caller's own
    // terminal, so it is written as given.
    (void)std::fprintf(stderr, "linkreport-all: %s%s\nTry 'linkreport-all --help'.\n", what,
                       argument);
    return hostreport::exitUsage;
}

// `text` escaped as the report escapes names, for a file name that may be
// another user's link target as much as the caller's own text.
std::string escaped(std::string_view text) {
    std::string out;
    report::appendEscapedName(out, text);
    return out;
}

// A --host-root that is not a directory would silently name no owner:
// 0, or the exit status of a usage error.
int checkHostRoot(const char* directory) {
    struct stat status {};
    const int error = ::stat(directory, &status) != 0 ? errno
                      : S_ISDIR(status.st_mode)       ? 0
                                                      : ENOTDIR;
    if (error == 0) return 0;
    (void)std::fprintf(stderr, "linkreport-all: --host-root %s: %s\n", escaped(directory).c_str(),
                       linkreport::rtnetlink::systemErrorText(error).c_str());
    return hostreport::exitUsage;
}

// --every's value, or none where it is not a whole number of seconds in
// range.
std::optional<unsigned> periodOf(std::string_view text) {
    unsigned seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds == 0 ||
        seconds > longestPeriod) {
        return std::nullopt;
    }
    return seconds;
}

// --max-links's value, or none where it is not a whole number.
std::optional<std::size_t> linkLimitOf(std::string_view text) {
    std::size_t limit = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return limit;
}

// Takes the value of --output, --every, --host-root or --max-links: 0, or
// the exit status of a usage error.
int takeValue(Options& options, std::string_view option, const char* value) {
    if (option == "--output") {
        if (*value == '\0') return usageError("--output needs a file name");
        // "-" is standard output, as for every Unix tool; "./-" is a file.
        options.output = std::string_view(value) == "-" ? nullptr : value;
    } else if (option == "--host-root") {
        if (*value == '\0') return usageError("--host-root needs a directory");
        options.hostRoot = value;
    } else if (option == "--max-links") {
        const std::optional<std::size_t> limit = linkLimitOf(value);
        if (!limit) return usageError("--max-links takes a whole number, not ", value);
        options.maxLinks = *limit;
    } else {
        const std::optional<unsigned> seconds = periodOf(value);
        if (!seconds) {
            return usageError("--every takes a number of seconds from 1 to 86400, not ", value);
        }
        options.every = *seconds;
    }
    return 0;
}

// Takes --check, --json or --prometheus: 0, or the exit status of a usage
// error.
int takeFlag(Options& options, std::string_view flag, bool& formatGiven) {
    if (flag == "--check") {
        if (options.check) return usageError("--check may be given once");
        options.check = true;
        return 0;
    }
    if (formatGiven) return usageError("only one of --json and --prometheus may be given");
    formatGiven = true;
    options.format = flag == "--json" ? Format::json : Format::prometheus;
    return 0;
}

// The options, or the exit status of a command line that ends here.
std::variant<Options, int> parse(int argc, char** argv) {
    Options options;
    bool formatGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "--version") {
            if (argc != 2) return usageError("--help and --version take no other argument");
            return finish(
                report::writeAll(STDOUT_FILENO, argument == "--help"
                                                    ? usage
                                                    : "linkreport-all " LINKREPORT_VERSION "\n"),
                hostreport::exitWhole);
        }
        if (argument == "--check" || argument == "--json" || argument == "--prometheus") {
            if (const int status = takeFlag(options, argument, formatGiven); status != 0)
                return status;
            continue;
        }
        if (argument != "--output" && argument != "--every" && argument != "--host-root" &&
            argument != "--max-links") {
            return usageError("unrecognised argument '", (std::string(argument) + "'").c_str());
        }
        if (i + 1 == argc) return usageError("missing value after ", argv[i]);
        if (const int status = takeValue(options, argument, argv[++i]); status != 0) return status;
    }
    if (options.check && options.format == Format::prometheus) {
        return usageError("--check writes the text or --json, not --prometheus");
    }
    if (options.hostRoot != nullptr) {
        if (const int status = checkHostRoot(options.hostRoot); status != 0) return status;
    }
    return options;
}

int writeOutOfMemory(Format format, int fd) noexcept {
    switch (format) {
        case Format::json:
            return hostreport::writeOutOfMemoryJson(fd);
        case Format::prometheus:
            return hostreport::writeOutOfMemoryMetrics(fd);
        case Format::text:
            break;
    }
    return hostreport::writeOutOfMemoryLine(fd);
}

struct Written {
    int status = hostreport::exitPartial;
    // The errno of the write that failed, or 0.
    int error = 0;
};

// One fresh reading, written to `fd` as `options` say.
Written writeOneReport(const Options& options, const report::ReportStyles& styles, int fd) {
    Written written;
    try {
        hostreport::OwnedDiscovery found;
        linkreport::owners::RuntimePaths runtimePaths;
        if (options.hostRoot != nullptr) runtimePaths.root = options.hostRoot;
        // The JSON and the metrics always carry the findings.
        const bool withFindings = options.check || options.format != Format::text;
        hostreport::HostReading reading = hostreport::discoverAndReadHost(
            found, hostreport::systemNamespaceAccess(), linkreport::rtnetlink::systemSocketCalls(),
            {}, runtimePaths,
            withFindings ? hostreport::SandboxFiles::read : hostreport::SandboxFiles::skipped);
        const hostreport::HostModel model = hostreport::modelOf(
            std::move(found.discovery), std::move(reading),
            withFindings ? hostreport::FindingsWanted::yes : hostreport::FindingsWanted::no,
            options.maxLinks);
        written.status = options.check ? model.checkStatus : model.exitStatus;
        switch (options.format) {
            case Format::json:
                written.error = hostreport::writeHostJson(model, fd);
                break;
            case Format::prometheus:
                written.error = hostreport::writeHostMetrics(
                    model, fd,
                    {.timeSeconds = static_cast<std::uint64_t>(std::time(nullptr)),
                     .version = LINKREPORT_VERSION});
                break;
            case Format::text:
                if (options.check) {
                    written.error = hostreport::writeCheckReport(model, fd);
                    break;
                }
                // A file is never a terminal, whatever standard output is.
                written.error = hostreport::writeHostReport(
                    model, styles, fd,
                    options.output != nullptr ? std::optional(styling::ColourProfile::Plain)
                                              : std::nullopt);
                break;
        }
    } catch (const std::bad_alloc&) {
        // Nothing was looked at whole, so --check cannot tell.
        written.status = options.check ? hostreport::exitUnknown : hostreport::exitPartial;
        written.error = writeOutOfMemory(options.format, fd);
    }
    return written;
}

// Says why --output's path is refused, before anything is read: the exit
// status of a usage error.
int refuseOutput(const char* path, const linkreport::replacement::ReplacementProblem& problem) {
    if (const auto* unsafe = std::get_if<linkreport::replacement::UnsafeStep>(&problem)) {
        (void)std::fprintf(stderr,
                           "linkreport-all: %s is not safe: %s (user %u) leads to %s (user %u)\n",
                           escaped(path).c_str(), escaped(unsafe->from).c_str(), unsafe->fromOwner,
                           escaped(unsafe->to).c_str(), unsafe->toOwner);
    } else {
        (void)std::fprintf(stderr, "linkreport-all: %s is not a regular file\n",
                           escaped(path).c_str());
    }
    return hostreport::exitUsage;
}

// One round into --output's file, which is replaced only once the whole
// report has reached the disk.
int writeReportFile(const Options& options, const report::ReportStyles& styles) {
    linkreport::replacement::FileReplacement file(options.output);
    Written written;
    if (file.fd() < 0) {
        const auto* failed = std::get_if<linkreport::replacement::PathError>(&file.problem());
        if (failed == nullptr) return refuseOutput(options.output, file.problem());
        written.error = failed->error;
    } else {
        written = writeOneReport(options, styles, file.fd());
        if (written.error == 0) written.error = file.commit();
    }
    if (written.error == 0) return written.status;
    try {
        (void)std::fprintf(stderr, "linkreport-all: cannot write %s: %s\n",
                           escaped(options.output).c_str(),
                           linkreport::rtnetlink::systemErrorText(written.error).c_str());
    } catch (const std::bad_alloc&) {
        (void)std::fputs("linkreport-all: cannot write its --output file\n", stderr);
    }
    return hostreport::exitWriteError;
}

// One round; `readerGone` says that standard output's reader went away, so
// that no later round can be read either.
int writeRound(const Options& options, const report::ReportStyles& styles, bool& readerGone) {
    if (options.output != nullptr) return writeReportFile(options, styles);
    const Written written = writeOneReport(options, styles, STDOUT_FILENO);
    if (written.error == 0) return written.status;
    readerGone = written.error == EPIPE;
    return finish(written.error, written.status);
}

// Rounds until SIGTERM or SIGINT. Both are blocked from the start, in
// every thread, so that one arriving during a round only ends the wait
// after it.
int writeEvery(const Options& options, const report::ReportStyles& styles) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr); error != 0) {
        (void)std::fprintf(stderr, "linkreport-all: cannot block SIGTERM: %s\n",
                           std::strerror(error));
        return hostreport::exitPartial;
    }
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (bool first = true;; first = false) {
        // A failed round is said on standard error; the next may succeed,
        // unless its path is refused from the start or its reader is gone.
        bool readerGone = false;
        const int status = writeRound(options, styles, readerGone);
        if ((first && status == hostreport::exitUsage) || readerGone) return status;
        // What a round freed goes back to the system: one that read large
        // runtime files would otherwise leave the heap at its peak.
        (void)::malloc_trim(0);
        next.tv_sec += options.every;
        while (true) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            timespec left{.tv_sec = next.tv_sec - now.tv_sec,
                          .tv_nsec = next.tv_nsec - now.tv_nsec};
            if (left.tv_nsec < 0) {
                left.tv_nsec += 1000000000L;
                --left.tv_sec;
            }
            if (left.tv_sec < 0) left = {};
            const int signal = ::sigtimedwait(&stops, nullptr, &left);
            if (signal == SIGTERM || signal == SIGINT) return hostreport::exitWhole;
            if (signal < 0 && errno == EAGAIN) break;
        }
        // A round longer than the period starts the next one at once.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec) next = now;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const int closed = settleStandardDescriptors(); closed != 0) {
        return finish(closed, hostreport::exitWhole);
    }
    const auto parsed = parse(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const auto& options = std::get<Options>(parsed);
    std::optional<report::ReportStyles> styles;
    try {
        styles = report::reportStyles();
    } catch (const std::bad_alloc&) {
        return finish(writeOutOfMemory(options.format, STDOUT_FILENO), hostreport::exitPartial);
    }
    if (options.every != 0) return writeEvery(options, *styles);
    bool readerGone = false;
    const int status = writeRound(options, *styles, readerGone);
    // Standard output's close is checked where the report went to it.
    if (options.output != nullptr || status == hostreport::exitWriteError) return status;
    return finish(0, status);
}

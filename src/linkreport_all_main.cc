// SPDX-License-Identifier: MIT
// linkreport-all: every network namespace of the host, each with the
// containers, pods and machines in it and the report linkreport would print
// in it, and the far end of each veth pair named.
// Exits with status 0 for a whole report, 1 when a line of it says that
// something could not be read or shown, 2 for a usage error and 4 when
// what it wrote did not all reach its standard output, unless the
// inherited SIGPIPE disposition ends it when its reader goes away.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string_view>

#include "base/unique_fd.h"
#include "hostreport/exit_status.h"
#include "hostreport/host_owners.h"
#include "hostreport/json_report.h"
#include "hostreport/namespace_access.h"
#include "hostreport/text_report.h"
#include "netns/namespaces.h"
#include "report/output.h"
#include "report/report.h"
#include "rtnetlink/query_error.h"
#include "rtnetlink/socket_calls.h"

#ifndef LINKREPORT_VERSION
#error "LINKREPORT_VERSION must be defined by the build"
#endif

namespace {

constexpr std::string_view usage =
    "Usage: linkreport-all [--json | --help | --version]\n"
    "Report the links of every network namespace of the host, each under a header\n"
    "naming the namespace, its mounts and its processes, with the far end of each\n"
    "veth pair named. Exit status: 0 for a whole report, 1 when part of it could\n"
    "not be read or shown, 2 for a usage error, 4 when it could not be written.\n"
    "--json writes the same report as one JSON document, laid out as\n"
    "linkreport-all.schema.json describes. See linkreport-all(1).\n";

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
    // Nothing is left to do if standard error cannot be written.
    try {
        (void)std::fprintf(stderr, "linkreport-all: write error: %s\n",
                           linkreport::rtnetlink::systemErrorText(writeError).c_str());
    } catch (const std::bad_alloc&) {
        (void)std::fputs("linkreport-all: write error\n", stderr);
    }
    return linkreport::hostreport::exitWriteError;
}

}  // namespace

int main(int argc, char** argv) {
    namespace hostreport = linkreport::hostreport;
    namespace report = linkreport::report;
    if (const int closed = settleStandardDescriptors(); closed != 0) return finish(closed, 0);
    const bool json = argc == 2 && std::string_view(argv[1]) == "--json";
    if (!json && std::find(argv + 1, argv + argc, std::string_view("--json")) != argv + argc) {
        // Nothing is left to do if standard error cannot be written.
        (void)std::fputs(
            "linkreport-all: --json takes no other argument\n"
            "Try 'linkreport-all --help'.\n",
            stderr);
        return hostreport::exitUsage;
    }
    for (int i = json ? argc : 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") return finish(report::writeAll(STDOUT_FILENO, usage), 0);
        if (argument == "--version") {
            return finish(
                report::writeAll(STDOUT_FILENO, "linkreport-all " LINKREPORT_VERSION "\n"), 0);
        }
        // The argument is the caller's own text, going to the caller's own
        // terminal, so it is written as given.
        (void)std::fprintf(stderr,
                           "linkreport-all: unrecognised argument '%s'\n"
                           "Try 'linkreport-all --help'.\n",
                           argv[i]);
        return hostreport::exitUsage;
    }
    int status = hostreport::exitPartial;
    int writeError = 0;
    try {
        const auto styles = report::reportStyles();
        hostreport::OwnedDiscovery found;
        const hostreport::HostReading reading = hostreport::discoverAndReadHost(
            found, hostreport::systemNamespaceAccess(), linkreport::rtnetlink::systemSocketCalls());
        status = hostreport::exitStatus(found.discovery, reading);
        writeError =
            json ? hostreport::writeHostJson(found.discovery, reading, STDOUT_FILENO)
                 : hostreport::writeHostReport(found.discovery, reading, styles, STDOUT_FILENO);
    } catch (const std::bad_alloc&) {
        status = hostreport::exitPartial;
        writeError = json ? hostreport::writeOutOfMemoryJson(STDOUT_FILENO)
                          : hostreport::writeOutOfMemoryLine(STDOUT_FILENO);
    }
    return finish(writeError, status);
}

// SPDX-License-Identifier: MIT
// linkreport-all: every network namespace of the host, each with the
// containers, pods and machines in it and the report linkreport would print
// in it, and the far end of each veth pair named.
// Exits with status 0 for a whole report, 1 when a line of it says that
// something could not be read or shown, and 2 for a usage error, unless
// the inherited SIGPIPE disposition ends it when its reader goes away.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string_view>

#include "hostreport/host_owners.h"
#include "hostreport/json_report.h"
#include "hostreport/namespace_access.h"
#include "hostreport/text_report.h"
#include "netns/namespaces.h"
#include "report/output.h"
#include "report/report.h"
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
    "not be read or shown, 2 for a usage error. --json writes the same report as\n"
    "one JSON document, laid out as linkreport-all.schema.json describes.\n"
    "See linkreport-all(1).\n";

}  // namespace

int main(int argc, char** argv) {
    namespace hostreport = linkreport::hostreport;
    namespace report = linkreport::report;
    const bool json = argc == 2 && std::string_view(argv[1]) == "--json";
    if (!json && std::find(argv + 1, argv + argc, std::string_view("--json")) != argv + argc) {
        // Nothing is left to do if standard error cannot be written.
        (void)std::fputs(
            "linkreport-all: --json takes no other argument\n"
            "Try 'linkreport-all --help'.\n",
            stderr);
        return 2;
    }
    for (int i = json ? argc : 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            report::writeAll(STDOUT_FILENO, usage);
            return 0;
        }
        if (argument == "--version") {
            report::writeAll(STDOUT_FILENO, "linkreport-all " LINKREPORT_VERSION "\n");
            return 0;
        }
        // The argument is the caller's own text, going to the caller's own
        // terminal, so it is written as given.
        (void)std::fprintf(stderr,
                           "linkreport-all: unrecognised argument '%s'\n"
                           "Try 'linkreport-all --help'.\n",
                           argv[i]);
        return 2;
    }
    try {
        const auto styles = report::reportStyles();
        hostreport::OwnedDiscovery found;
        const hostreport::HostReading reading = hostreport::discoverAndReadHost(
            found, hostreport::systemNamespaceAccess(), linkreport::rtnetlink::systemSocketCalls());
        if (json) return hostreport::writeHostJson(found.discovery, reading, STDOUT_FILENO);
        return hostreport::writeHostReport(found.discovery, reading, styles, STDOUT_FILENO);
    } catch (const std::bad_alloc&) {
        if (json) {
            hostreport::writeOutOfMemoryJson(STDOUT_FILENO);
        } else {
            hostreport::writeOutOfMemoryLine(STDOUT_FILENO);
        }
        return 1;
    }
}

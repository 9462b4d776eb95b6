// SPDX-License-Identifier: MIT
// linkreport-all: every network namespace of the host, each with the report
// linkreport would print in it and the far end of each veth pair named.
// Takes no options; exits with status 0 unless the inherited SIGPIPE
// disposition ends it when its reader goes away.

#include <unistd.h>

#include <functional>
#include <variant>

#include "hostreport/host_report.h"
#include "netns/namespaces.h"
#include "report/report.h"
#include "rtnetlink/socket_calls.h"

int main() {
    namespace netns = linkreport::netns;
    const auto styles = linkreport::report::reportStyles();
    const netns::Discovery discovery = netns::discoverNamespaces();
    const auto home = netns::HomeNamespace::open();
    // Without the way back no other namespace may be entered; each then
    // reports why.
    const linkreport::hostreport::Enter enter = [&home](const netns::UniqueFd& target,
                                                        const std::function<void()>& work) {
        if (const int* error = std::get_if<int>(&home)) return *error;
        return std::get<netns::HomeNamespace>(home).runInside(target, work);
    };
    linkreport::hostreport::writeHostReport(
        discovery, enter, linkreport::rtnetlink::systemSocketCalls(), styles, STDOUT_FILENO);
    return 0;
}

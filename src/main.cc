// SPDX-License-Identifier: MIT
// linkreport: the network links of the current namespace, with their IPv4
// networks and veth peers. Takes no options; exits with status 0 unless the
// inherited SIGPIPE disposition ends it when its reader goes away.

#include <unistd.h>

#include "report/report.h"
#include "rtnetlink/socket_calls.h"

int main() {
    const auto styles = linkreport::report::reportStyles();
    linkreport::report::writeReport(styles, linkreport::rtnetlink::systemSocketCalls(),
                                    STDOUT_FILENO);
    return 0;
}

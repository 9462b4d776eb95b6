// SPDX-License-Identifier: MIT
// The report: one block of lines per link, written to a descriptor.
#pragma once

#include "rtnetlink/socket_calls.h"
#include "styling/style.h"

namespace linkreport::report {

// The six styles of the report, built once before the first query.
struct ReportStyles {
    styling::Style headerStyle;
    styling::Style ipStyle;
    styling::Style upStyle;
    styling::Style downStyle;
    styling::Style addrStyle;
    styling::Style infoStyle;
};

ReportStyles reportStyles();

// Queries the kernel through `kernel` and writes the whole report to `fd`.
// Failed queries become lines of the report; nothing is returned.
void writeReport(const ReportStyles& styles, rtnetlink::SocketCalls& kernel, int fd);

// The same report with every styled piece rendered for `profile`, leaving
// the process-wide colour decision untouched.
void writeReport(const ReportStyles& styles, rtnetlink::SocketCalls& kernel, int fd,
                 styling::ColourProfile profile);

}  // namespace linkreport::report

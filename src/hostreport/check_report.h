// SPDX-License-Identifier: MIT
// linkreport-all --check: the findings of a finished reading as lines, for
// an operator or a Node Problem Detector custom plugin.
#pragma once

#include <string>

#include "findings/findings.h"
#include "hostreport/host_reading.h"
#include "netns/namespaces.h"

namespace linkreport::hostreport {

// The findings of `reading`, with each namespace labelled as the peer lines
// label it.
findings::Findings hostFindings(const netns::Discovery& discovery, const HostReading& reading);

// --check's exit status for `findings` of `reading`, whose exitStatus is
// `status`: exitFinding for any finding, else exitUnknown for a partial
// reading or CNI files left unread, else exitWhole.
int checkStatus(const findings::Findings& findings, const HostReading& reading, int status);

// "KIND: MESSAGE" for each finding, "N findings", the line that says which
// kinds were withheld, then, where the reading is partial, what the text
// report says of it: each namespace that could not be read under its
// header, the discovery error and the "Not shown:" lines. Each line with its
// newline.
std::string checkText(const netns::Discovery& discovery, const HostReading& reading,
                      const findings::Findings& findings);

// Writes checkText to `fd`: 0, or the errno of the write that failed.
int writeCheckReport(const netns::Discovery& discovery, const HostReading& reading,
                     const findings::Findings& findings, int fd);

}  // namespace linkreport::hostreport

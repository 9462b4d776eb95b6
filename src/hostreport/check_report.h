// SPDX-License-Identifier: MIT
// linkreport-all --check: the findings of the host model as lines, for an
// operator or a Node Problem Detector custom plugin.
#pragma once

#include <string>

#include "hostmodel/host_model.h"

namespace linkreport::hostreport {

// The summary line ("N findings: C KIND, ...; KINDS not looked for"), then
// "KIND: MESSAGE" for each finding, the line that says which kinds were
// withheld, then, where the model is partial, what the text
// report says of it: each namespace that could not be read under its
// header, then its closingLines. Each line with its newline.
std::string checkText(const HostModel& model);

// The first line of checkText, with its newline: Node Problem Detector
// keeps only the start of the output.
std::string summaryLine(const HostModel& model);

// Writes checkText to `fd`: 0, or the errno of the write that failed.
int writeCheckReport(const HostModel& model, int fd);

}  // namespace linkreport::hostreport

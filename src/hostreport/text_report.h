// SPDX-License-Identifier: MIT
// The host-wide report as text: every namespace under its header line, with
// the lines of its owners and the blocks linkreport would print in it, the
// far end of every veth pair named, and a closing account of whatever could
// not be seen.
#pragma once

#include <optional>

#include "hostmodel/host_model.h"
#include "hostreport/selection.h"
#include "report/report.h"
#include "styling/colour_profile.h"

namespace linkreport::hostreport {

// Writes the whole report of `model` to `fd`: each namespace under its
// header and the lines of its owners, then its closingLines. The sections go out in writes of whole
// sections. Without a `profile`, the process-wide one is used. With
// `shown`, only the namespaces and links it holds are written. Returns 0,
// or the errno of the write that failed, after which nothing more is
// written.
int writeHostReport(const HostModel& model, const report::ReportStyles& styles, int fd,
                    std::optional<styling::ColourProfile> profile = std::nullopt,
                    const Shown* shown = nullptr);

// The line that ends a report cut short for want of memory; it allocates
// nothing. Returns as writeHostReport does.
int writeOutOfMemoryLine(int fd) noexcept;

}  // namespace linkreport::hostreport

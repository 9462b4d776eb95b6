// SPDX-License-Identifier: MIT
// The host-wide report in brief: one line per link, in the text report's
// order, in aligned columns: what its namespace is known by, its name, its
// operational state as the kernel names it, its master, its far end (a
// veth's peer, or the parent it stands on) with the namespace that end is
// in, and its addresses. A namespace whose links or addresses could not be
// read has a line saying so; the text report's closing lines end it.
#pragma once

#include <optional>

#include "hostmodel/host_model.h"
#include "hostreport/selection.h"
#include "report/report.h"
#include "styling/colour_profile.h"

namespace linkreport::hostreport {

// Whether the column names head the lines: the caller's decision, made
// where it knows what its output is.
enum class BriefHeader { no, yes };

// Writes the brief report of `model` to `fd`, of the namespaces and links
// `shown` holds (everything without it). Without a `profile`, the
// process-wide one is used. Returns 0, or the errno of the write that
// failed.
int writeHostBrief(const HostModel& model, const report::ReportStyles& styles, int fd,
                   BriefHeader header, std::optional<styling::ColourProfile> profile = std::nullopt,
                   const Shown* shown = nullptr);

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// linkreport-all's exit statuses, and the one rule that gives a reading's:
// every writer's output says what the reading holds, so all of them end
// with the same status for it.
#pragma once

#include "hostreport/host_reading.h"
#include "netns/namespaces.h"

namespace linkreport::hostreport {

inline constexpr int exitWhole = 0;
inline constexpr int exitPartial = 1;
inline constexpr int exitUsage = 2;
// --check: a finding, or none in a partial report, which leaves the
// answer unknown, as Node Problem Detector's custom plugins take any status
// but 0 and 1.
inline constexpr int exitFinding = 1;
inline constexpr int exitUnknown = 3;
// The report could not be written whole: its own status, so that a partial
// report (1) is never mistaken for one that was lost.
inline constexpr int exitWriteError = 4;

// exitPartial when the report of `reading` says that something could not
// be read or shown: a namespace not entered, its links or a link's
// addresses not listed, discovery failed, anything not shown (an owner's
// name too), a process not seen; else exitWhole.
int exitStatus(const netns::Discovery& discovery, const HostReading& reading);

}  // namespace linkreport::hostreport

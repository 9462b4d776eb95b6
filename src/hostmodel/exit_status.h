// SPDX-License-Identifier: MIT
// linkreport-all's exit statuses. The host model gives a reading's (see
// HostModel::exitStatus), so every writer's run ends with the same one.
#pragma once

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

}  // namespace linkreport::hostreport

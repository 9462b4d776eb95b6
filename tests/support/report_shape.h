// SPDX-License-Identifier: MIT
// What every report must look like, whatever the kernel's links were doing
// while it was written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace linkreport::testing {

// Empty when `report` is well formed: either the single link-dump failure
// line, or a run of whole blocks, each a link line followed by either its
// address-dump failure line alone, or its address lines, optionally the veth
// note and one peer or no-peer line, and a blank line. Otherwise the first
// line that breaks the shape, with its number. With `hostWide` the peer line
// may also be linkreport-all's "Peer: NAME in network namespace INODE
// [(LABEL)]", the address lines are followed by IPv6 lines, and then may
// come a "State:" line, a "Master: NAME" line and the line of a link on a
// parent ("Macvlan interface on NAME", "VLAN 100 on NAME", ...).
std::string shapeProblem(std::string_view report, bool hostWide = false);

// The environment the binary runs with: CI=true, so no colour whatever the
// terminal, plus the sanitizer settings of the test's own environment, so a
// sanitized binary reports as the rest of the suite does.
std::vector<std::string> binaryEnvironment();

}  // namespace linkreport::testing

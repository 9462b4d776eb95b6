// SPDX-License-Identifier: MIT
#include "hostreport/exit_status.h"

#include <algorithm>

namespace linkreport::hostreport {
namespace {

bool hasErrorLine(const NamespaceReading& space) {
    if (space.enterError != 0 || space.dump.links.error) return true;
    // An address dump that failed shows in the block of each link.
    return space.dump.addresses.error && !space.dump.links.links.empty();
}

}  // namespace

int exitStatus(const netns::Discovery& discovery, const HostReading& reading) {
    const bool whole =
        discovery.error == 0 && discovery.uninspected.empty() && discovery.allProcessesSeen &&
        reading.unnamedOwners.empty() &&
        std::none_of(reading.namespaces.begin(), reading.namespaces.end(), hasErrorLine);
    return whole ? exitWhole : exitPartial;
}

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// One reading of the whole host, written as text and as JSON, so that the
// two can be compared without a second reading that may differ.
#pragma once

#include <sys/types.h>

#include <string>

namespace linkreport::testing {

// Both reports of one reading, with the exit status of the reading.
struct BothReports {
    std::string text, json, failure;
    int status = -1;
};

// Made in a child that first becomes `uid` (0 stays root).
BothReports readAndWriteBoth(uid_t uid);

}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
// What a finding's line says after "KIND: ", made of the finding's values
// and the model's names and labels: the form that --check and the JSON
// document's "message" both show.
#pragma once

#include <string>

#include "findings/findings.h"

namespace linkreport::hostreport {

struct HostModel;

// Every name, path and ID escaped as the headers escape them.
std::string findingMessage(const HostModel& model, const findings::Finding& finding);

}  // namespace linkreport::hostreport

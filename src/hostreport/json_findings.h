// SPDX-License-Identifier: MIT
// The document's "findings" and "withheldFindings".
#pragma once

#include <string>

#include "hostmodel/host_model.h"
#include "hostreport/json_link_fields.h"

namespace linkreport::hostreport {

// "findings", each with its kind, message, namespaces, links and path, and
// "withheldFindings", the kinds not looked for, as members of the open
// object; `scratch` is reused for the escaped path.
void writeFindingsMembers(Writer& json, std::string& scratch, const HostModel& model);

}  // namespace linkreport::hostreport

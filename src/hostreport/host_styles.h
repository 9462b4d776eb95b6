// SPDX-License-Identifier: MIT
// The style the host views give an owner's text, beside the report's own.
#pragma once

#include "styling/style.h"

namespace linkreport::hostreport {

// An owner's line, and a namespace or far end known by its owner.
inline styling::Style ownerStyle() {
    return styling::Style().withForeground("178");
}

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// A Styler bound to a descriptor and an environment of a test's own, where
// the programs have only the process-wide one.
#pragma once

#include "styling/colour_profile.h"

namespace linkreport::styling {

class TestStyler final : public Styler {
public:
    TestStyler(int outputFd, const Environment& environment) : Styler(outputFd, environment) {}
};

}  // namespace linkreport::styling

// SPDX-License-Identifier: MIT
// Runs a piece of a test in a forked child, for what must not touch the test
// process: a changed user id, a lowered descriptor limit.
#pragma once

#include <functional>
#include <string>

namespace linkreport::testing {

// The child's result: the exit code that `body` returned, or -1 if the
// child did not exit normally (a crash, an abort).
int runInChild(const std::function<int()>& body);

// The unprivileged user that the child tests switch to.
constexpr unsigned nobodyId = 65534;

// In a child only: gives up root for `nobodyId`, groups included. False on
// failure.
bool becomeNobody();

}  // namespace linkreport::testing

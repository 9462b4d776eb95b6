// SPDX-License-Identifier: MIT
// A fixture over a world of namespaces that a script builds once for the
// whole suite: made before its first test where the host tests can run, and
// gone after its last. Each test skips, saying why, where they cannot run,
// and fails where the world could not be made.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host_harness.h"

namespace linkreport::testing {

inline std::string nothingElse() {
    return "";
}

// `World` has a `failure` member, "" once it is made; `unavailable` says
// why else the suite cannot run here, or "".
template <typename World, std::string (*unavailable)() = nothingElse>
class SharedWorldTest : public ::testing::Test {
protected:
    static std::string whyNot() {
        std::string why = hostTestsUnavailable();
        if (why.empty()) why = unavailable();
        return why;
    }
    static void SetUpTestSuite() {
        if (whyNot().empty()) world = new World();
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }
    void SetUp() override {
        const std::string why = whyNot();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(world->failure, "");
    }

    static inline World* world = nullptr;
};

}  // namespace linkreport::testing

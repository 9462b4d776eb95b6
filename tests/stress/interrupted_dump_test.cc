// SPDX-License-Identifier: MIT
// Real interrupted dumps: while background loops keep adding and removing
// addresses and a link, the kernel marks dumps that span a change with
// NLM_F_DUMP_INTR. Every report written meanwhile must still be well formed,
// and the interrupted-dump failure must be seen at least once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "namespace_harness.h"
#include "support/report_shape.h"

namespace linkreport::testing {
namespace {

// Enough addresses that every address dump takes several datagrams: the
// kernel checks for a change only between them. Few links, since tearing
// down a namespace with many links holds up the next one.
constexpr int bridges = 4;
constexpr int addressesPerBridge = 150;
constexpr int churnAddresses = 50;
constexpr int churnLinks = 20;
// The runs made once an interrupted dump has been seen; until then the test
// goes on, up to its time bound. Neither is an expectation of speed: a
// sanitized binary on a loaded machine may take ten times as long.
constexpr int plannedRuns = 100;
constexpr auto maximumDuration = std::chrono::seconds(90);

constexpr std::string_view interrupted = "results may be incomplete or inconsistent";

class InterruptedDump : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "linkreport-churn-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;

        std::ofstream base(directory_ / "base.batch");
        base << "link add ca type veth peer name cb\n";
        for (int b = 0; b < bridges; ++b) {
            base << "link add br" << b << " type bridge\n";
            for (int a = 0; a < addressesPerBridge; ++a) {
                base << "addr add 10." << b << "." << a / 100 << "." << a % 100 + 1 << "/16 dev br"
                     << b << "\n";
            }
        }
        // Addresses and the link change in loops of their own. Adding and
        // deleting a bridge takes far longer than an address, so one loop
        // doing both would leave the addresses still most of the time.
        std::ofstream addresses(directory_ / "addresses.batch");
        for (int a = 0; a < churnAddresses; ++a)
            addresses << "addr add 10.200.0." << a + 1 << "/32 dev br0\n";
        for (int a = 0; a < churnAddresses; ++a)
            addresses << "addr del 10.200.0." << a + 1 << "/32 dev br0\n";
        std::ofstream links(directory_ / "links.batch");
        for (int l = 0; l < churnLinks; ++l)
            links << "link add churn type bridge\nlink del churn\n";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The namespace's links, then the churn, left running in the background
    // (the harness ends it after the run).
    std::string setup() const {
        const auto loop = [&](const char* name) {
            // The script runs under set -e; a failed batch must not end the loop.
            return "( while :; do ip -force -batch " + (directory_ / name).string() +
                   " || true; done ) >/dev/null 2>&1 &\n";
        };
        return "ip -batch " + (directory_ / "base.batch").string() + "\n" +
               loop("addresses.batch") + loop("links.batch");
    }

    std::filesystem::path directory_;
};

TEST_F(InterruptedDump, EveryReportIsWellFormedWhileAddressesChange) {
    int runs = 0;
    int interruptions = 0;
    const auto start = std::chrono::steady_clock::now();
    while ((runs < plannedRuns || interruptions == 0) &&
           std::chrono::steady_clock::now() - start < maximumDuration) {
        RunSpec spec;
        spec.setup = setup();
        spec.environment = binaryEnvironment();
        const RunResult result = runInNamespace(std::move(spec));
        LINKREPORT_REQUIRE_BINARY_RAN(result);
        ++runs;
        ASSERT_EQ(describeWaitStatus(result.waitStatus), describeWaitStatus(0))
            << "run " << runs << ": " << result.errors;
        ASSERT_EQ(result.errors, "") << "run " << runs;
        ASSERT_EQ(shapeProblem(result.output), "") << "run " << runs << ":\n" << result.output;
        for (auto at = result.output.find(interrupted); at != std::string::npos;
             at = result.output.find(interrupted, at + 1)) {
            ++interruptions;
        }
    }
    RecordProperty("runs", runs);
    RecordProperty("interruptions", interruptions);
    EXPECT_GT(interruptions, 0) << "no interrupted dump in " << runs << " runs";
}

}  // namespace
}  // namespace linkreport::testing

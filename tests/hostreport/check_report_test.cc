// SPDX-License-Identifier: MIT
// --check's summary line: the count, the count of each kind, and whether
// kinds were not looked for, first, where a Node Problem Detector keeps
// only the start of the output.

#include "hostreport/check_report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "hand_reading.h"

namespace linkreport::hostreport {
namespace {

using hand::Host;

// The current namespace and one other that a process holds.
Host wholeHost() {
    Host host;
    host.space(4026531840U, true);
    host.link(hand::loopback);
    host.heldSpace(4026532001U);
    host.link(hand::loopback);
    return host;
}

// Ports below their bridge's MTU: `count` mtu-mismatch findings.
void mismatches(Host& host, int count) {
    const hand::End bridge = host.bridge(0, "br0", 1400);
    for (int i = 0; i < count; ++i) {
        const hand::End port =
            host.linkIn(0, {.index = 50 + i, .name = "p" + std::to_string(i), .mtu = 1300});
        host.enslave(port, bridge);
    }
}

void peerDown(Host& host) {
    const auto [up, down] = host.veth(0, "vup", 1, "vdown");
    host.at(down).up = false;
    static_cast<void>(up);
}

struct SummaryCase {
    const char* name;
    void (*change)(Host&);
    const char* summary;

    friend void PrintTo(const SummaryCase& c, std::ostream* out) { *out << c.name; }
};

const SummaryCase summaryCases[] = {
    {"NoneWhole", [](Host&) {}, "0 findings\n"},
    {"NoneWithheld", [](Host& h) { h.discovery.uninspected.processes[EACCES] = 1; },
     "0 findings: leaked-namespace, dangling-veth and stale-* not looked for\n"},
    {"One", [](Host& h) { mismatches(h, 1); }, "1 finding: 1 mtu-mismatch\n"},
    {"TwoKinds",
     [](Host& h) {
         mismatches(h, 2);
         peerDown(h);
     },
     "3 findings: 2 mtu-mismatch, 1 peer-down\n"},
    {"TwoKindsWithheld",
     [](Host& h) {
         mismatches(h, 2);
         peerDown(h);
         h.discovery.childPidNamespace = true;
     },
     "3 findings: 2 mtu-mismatch, 1 peer-down; leaked-namespace, dangling-veth and stale-* not "
     "looked for\n"},
};

class SummaryLineTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryLineTest, SaysTheCountsFirst) {
    Host host = wholeHost();
    GetParam().change(host);
    const HostModel model = host.model();
    EXPECT_EQ(summaryLine(model), GetParam().summary);
    EXPECT_TRUE(checkText(model).starts_with(GetParam().summary)) << checkText(model);
}

INSTANTIATE_TEST_SUITE_P(Table, SummaryLineTest, ::testing::ValuesIn(summaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The finding lines after the summary in their order, the Not shown lines
// last.
TEST(CheckTextTest, SummaryThenFindingsThenNotShown) {
    Host host = wholeHost();
    mismatches(host, 1);
    peerDown(host);
    host.discovery.uninspected.processes[EACCES] = 1;
    const std::string text = checkText(host.model());
    const std::size_t summary = text.find("2 findings: 1 mtu-mismatch, 1 peer-down; ");
    const std::size_t mtu = text.find("\nmtu-mismatch: p0 (1300) in network namespace ");
    const std::size_t peer = text.find("\npeer-down: vup in network namespace ");
    const std::size_t notShown = text.find("\nNot shown: ");
    EXPECT_EQ(summary, 0U) << text;
    EXPECT_LT(summary, mtu) << text;
    EXPECT_LT(mtu, peer) << text;
    EXPECT_LT(peer, notShown) << text;
    EXPECT_NE(peer, std::string::npos) << text;
    for (std::size_t at = notShown; at + 1 < text.size(); at = text.find('\n', at + 1))
        EXPECT_EQ(text.compare(at + 1, 11, "Not shown: "), 0) << text;
}

}  // namespace
}  // namespace linkreport::hostreport

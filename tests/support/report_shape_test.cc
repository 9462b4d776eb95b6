// SPDX-License-Identifier: MIT
// The shape check of the stress tests, on reports that are and are not well
// formed, so that a check that passes everything cannot go unnoticed.

#include <gtest/gtest.h>

#include <string>

#include "support/report_shape.h"

namespace linkreport::testing {
namespace {

struct ShapeCase {
    const char* name;
    const char* report;
    bool wellFormed;
    // Judged as linkreport-all's blocks are.
    bool hostWide = false;
};

// Test listings name the case, not its bytes.
void PrintTo(const ShapeCase& row, std::ostream* out) {
    *out << row.name;
}

class ReportShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ReportShape, IsJudgedAsExpected) {
    const auto problem = shapeProblem(GetParam().report, GetParam().hostWide);
    EXPECT_EQ(problem.empty(), GetParam().wellFormed) << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportShape,
    ::testing::Values(
        ShapeCase{"Empty", "", true},
        ShapeCase{"LinkDumpFailure",
                  "Error listing links: results may be incomplete or inconsistent\n", true},
        ShapeCase{"WholeBlocks",
                  "lo   65536 UP\n   127.0.0.1/8\n\n"
                  "veth0  aa:bb:cc:00:00:01 1500 DOWN\n   Veth interface\n   Likely peer: veth1\n\n"
                  "veth1  aa:bb:cc:00:00:02 1500 UP\n   <nil>\n   Veth interface\n"
                  "   Peer likely in another namespace\n\n",
                  true},
        ShapeCase{"AddressFailureEndsBlock",
                  "br0  02:00:00:00:00:01 1500 UP\n  Error getting addresses: invalid argument\n"
                  "br1  02:00:00:00:00:02 1500 UP\n\n",
                  true},
        ShapeCase{"LinesAfterLinkDumpFailure", "Error listing links: x\nlo   65536 UP\n\n", false},
        ShapeCase{"MissingBlankLine", "lo   65536 UP\nbr0  02:00:00:00:00:01 1500 UP\n\n", false},
        ShapeCase{"CutInsideBlock", "lo   65536 UP\n   127.0.0.1/8\n", false},
        ShapeCase{"VethNoteWithoutPeerLine", "v0  02:00:00:00:00:01 1500 UP\n   Veth interface\n\n",
                  false},
        ShapeCase{"AddressAfterVethLines",
                  "v0  02:00:00:00:00:01 1500 UP\n   Veth interface\n   Likely peer: v1\n"
                  "   10.0.0.1/24\n\n",
                  false},
        ShapeCase{"BlankLineAfterAddressFailure",
                  "br0  02:00:00:00:00:01 1500 UP\n  Error getting addresses: x\n\n", false},
        ShapeCase{"NoFinalNewline", "lo   65536 UP\n", false},
        ShapeCase{"PeerInNamespaceWithoutLabel",
                  "v0  02:00:00:00:00:01 1500 UP\n   Veth interface\n"
                  "   Peer: v1 in network namespace 4026532001\n\n",
                  true, true},
        ShapeCase{"PeerInNamespaceWithPathLabel",
                  "v0  02:00:00:00:00:01 1500 UP\n   Master: br0\n   Veth interface\n"
                  "   Peer: v1 in network namespace 4026532001 (/run/netns/db)\n\n",
                  true, true},
        ShapeCase{"PeerInNamespaceWithNestedLabel",
                  "v0  02:00:00:00:00:01 1500 UP\n   Veth interface\n"
                  "   Peer: eth0 in network namespace 4026532001 "
                  "(Docker container web (1b15d7c7d66d))\n\n",
                  true, true},
        ShapeCase{"PeerInNamespaceWithUnclosedLabel",
                  "v0  02:00:00:00:00:01 1500 UP\n   Veth interface\n"
                  "   Peer: v1 in network namespace 4026532001 (web\n\n",
                  false, true},
        ShapeCase{"PeerInNamespaceOutsideHostWide",
                  "v0  02:00:00:00:00:01 1500 UP\n   Veth interface\n"
                  "   Peer: v1 in network namespace 4026532001\n\n",
                  false},
        ShapeCase{"MasterLineOutsideHostWide", "v0  02:00:00:00:00:01 1500 UP\n   Master: br0\n\n",
                  false}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linkreport::testing

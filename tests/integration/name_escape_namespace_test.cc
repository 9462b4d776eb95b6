// SPDX-License-Identifier: MIT
// Link and peer names that would reorder or break the line a terminal
// shows, hide in it, or pass for an escape, as the kernel stores them and
// the real binary reports them.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "expected_report.h"
#include "namespace_harness.h"

namespace linkreport::testing {
namespace {

struct NameCase {
    const char* raw;
    const char* shown;
};

// One bridge per character, with the character inside the name, then its
// neighbours (kept as they are) and a name that mixes both; then the
// backslash and the invisible characters a name may hold (the kernel
// refuses a name with the byte A0, so U+1160, U+2060 and U+FFA0 are left
// to the unit tests). The raw names hold bidirectional controls on purpose.
// NOLINTBEGIN(misc-misleading-bidirectional)
const std::vector<NameCase> bridgeNames = {
    {"b\xd8\x9cz", R"(b\xd8\x9cz)"},          // U+061C
    {"b\xe2\x80\x8ez", R"(b\xe2\x80\x8ez)"},  // U+200E
    {"b\xe2\x80\x8fz", R"(b\xe2\x80\x8fz)"},  // U+200F
    {"b\xe2\x80\xaa", R"(b\xe2\x80\xaa)"},    // U+202A
    {"b\xe2\x80\xab", R"(b\xe2\x80\xab)"},    // U+202B
    {"b\xe2\x80\xac", R"(b\xe2\x80\xac)"},    // U+202C
    {"b\xe2\x80\xad", R"(b\xe2\x80\xad)"},    // U+202D
    {"b\xe2\x80\xae", R"(b\xe2\x80\xae)"},    // U+202E
    {"b\xe2\x81\xa6", R"(b\xe2\x81\xa6)"},    // U+2066
    {"b\xe2\x81\xa7", R"(b\xe2\x81\xa7)"},    // U+2067
    {"b\xe2\x81\xa8", R"(b\xe2\x81\xa8)"},    // U+2068
    {"b\xe2\x81\xa9", R"(b\xe2\x81\xa9)"},    // U+2069
    {"b\xe2\x80\xa8", R"(b\xe2\x80\xa8)"},    // U+2028
    {"b\xe2\x80\xa9", R"(b\xe2\x80\xa9)"},    // U+2029
    {"\xe2\x80\xa8", R"(\xe2\x80\xa8)"},      // U+2028 alone
    {"\xe2\x80\xaex", R"(\xe2\x80\xaex)"},    // U+202E first
    // U+061B, U+200D, U+202F, U+2065
    {"n\xd8\x9b\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5",
     "n\xd8\x9b\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5"},
    // U+202E, U+2066, U+00E9, U+200D
    {"m\xe2\x80\xaexy\xe2\x81\xa6\xc3\xa9\xe2\x80\x8d",
     "m\\xe2\\x80\\xaexy\\xe2\\x81\\xa6\xc3\xa9\xe2\x80\x8d"},
    {"b\\z", R"(b\x5cz)"},                        // a backslash
    {R"(a\x1b)", R"(a\x5cx1b)"},                  // an escape's text
    {"a\x1b", R"(a\x1b)"},                        // the byte it stands for
    {"eth0\xe2\x80\x8b", R"(eth0\xe2\x80\x8b)"},  // U+200B
    {"b\xc2\xadz", R"(b\xc2\xadz)"},              // U+00AD
    {"b\xe1\x85\x9f", R"(b\xe1\x85\x9f)"},        // U+115F
    {"b\xe3\x85\xa4", R"(b\xe3\x85\xa4)"},        // U+3164
    {"b\xe2\x81\xa1", R"(b\xe2\x81\xa1)"},        // U+2061
    {"b\xe2\x81\xa4", R"(b\xe2\x81\xa4)"},        // U+2064
    {"b\xef\xbb\xbf", R"(b\xef\xbb\xbf)"},        // U+FEFF
    {"\xcc\x81x", R"(\xcc\x81x)"},                // U+0301 first
    {"x\xcc\x81", "x\xcc\x81"},                   // U+0301 after a letter
};
// NOLINTEND(misc-misleading-bidirectional)

std::string bridgeAddress(std::size_t i) {
    char address[32];
    std::snprintf(address, sizeof address, "02:00:00:00:01:%02zx", i);
    return address;
}

TEST(NameEscapeInNamespace, BridgesNamedWithEachCharacter) {
    std::string setup;
    std::string expected = plainLinkLine("lo", "", 65536, false) + "\n";
    for (std::size_t i = 0; i < bridgeNames.size(); ++i) {
        setup += std::string("ip link add '") + bridgeNames[i].raw + "' address " +
                 bridgeAddress(i) + " type bridge\n";
        expected += plainLinkLine(bridgeNames[i].shown, bridgeAddress(i), 1500, false) + "\n";
    }
    const RunResult result = runInNamespace({.setup = setup});
    LINKREPORT_REQUIRE_BINARY_RAN(result);
    EXPECT_EQ(describeWaitStatus(result.waitStatus), "exited with status 0");
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.errors, "");
}

TEST(NameEscapeInNamespace, PeerNamesAreEscapedToo) {
    // The kernel numbers the peer first, so the isolate's end comes first.
    const RunResult result =
        runInNamespace({.setup = "ip link add 'v\xe2\x80\xaex' address aa:bb:cc:00:01:02 type veth"
                                 " peer name 'v\xe2\x81\xa7y' address aa:bb:cc:00:01:01\n"
                                 "ip link add 'w\\y' address aa:bb:cc:00:01:04 type veth"
                                 " peer name 'w\xe2\x80\x8b' address aa:bb:cc:00:01:03\n"});
    LINKREPORT_REQUIRE_BINARY_RAN(result);
    EXPECT_EQ(describeWaitStatus(result.waitStatus), "exited with status 0");
    EXPECT_EQ(result.output,
              plainLinkLine("lo", "", 65536, false) + "\n" +
                  plainLinkLine(R"(v\xe2\x81\xa7y)", "aa:bb:cc:00:01:01", 1500, false) +
                  "   Veth interface\n   Likely peer: v\\xe2\\x80\\xaex\n\n" +
                  plainLinkLine(R"(v\xe2\x80\xaex)", "aa:bb:cc:00:01:02", 1500, false) +
                  "   Veth interface\n   Likely peer: v\\xe2\\x81\\xa7y\n\n" +
                  plainLinkLine(R"(w\xe2\x80\x8b)", "aa:bb:cc:00:01:03", 1500, false) +
                  "   Veth interface\n   Likely peer: w\\x5cy\n\n" +
                  plainLinkLine(R"(w\x5cy)", "aa:bb:cc:00:01:04", 1500, false) +
                  "   Veth interface\n   Likely peer: w\\xe2\\x80\\x8b\n\n");
    EXPECT_EQ(result.errors, "");
}

}  // namespace
}  // namespace linkreport::testing

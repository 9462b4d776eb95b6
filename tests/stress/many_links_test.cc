// SPDX-License-Identifier: MIT
// A thousand links: 500 veth pairs, each end with an address, in one fresh
// namespace. The whole report is compared byte for byte, so a dump that loses,
// repeats or reorders a record across datagram boundaries cannot pass.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "namespace_harness.h"
#include "support/report_shape.h"

namespace linkreport::testing {
namespace {

constexpr int pairs = 500;

std::string hex2(int value) {
    constexpr std::string_view digits = "0123456789abcdef";
    return {digits[(value >> 4) & 0xf], digits[value & 0xf]};
}

// End `side` ('a' or 'b') of pair n: va<n> is up, vb<n> is down; each end
// has its own hardware address and one /30 address.
struct End {
    std::string name;
    std::string peer;
    std::string hardwareAddress;
    std::string network;
    bool up;
};

End endOf(int n, char side) {
    const unsigned address = (10U << 24) + 4U * static_cast<unsigned>(n) + (side == 'a' ? 1 : 2);
    const char other = side == 'a' ? 'b' : 'a';
    return {
        .name = std::string("v") + side + std::to_string(n),
        .peer = std::string("v") + other + std::to_string(n),
        .hardwareAddress = "02:" + std::string(2, side) + ":00:00:" + hex2(n >> 8) + ":" + hex2(n),
        .network = std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) +
                   "." + std::to_string((address >> 8) & 0xff) + "." +
                   std::to_string(address & 0xff) + "/30",
        .up = side == 'a',
    };
}

std::string setupBatch() {
    std::ostringstream batch;
    for (int n = 0; n < pairs; ++n) {
        const End a = endOf(n, 'a');
        const End b = endOf(n, 'b');
        batch << "link add " << a.name << " address " << a.hardwareAddress
              << " type veth peer name " << b.name << " address " << b.hardwareAddress << "\n"
              << "addr add " << a.network << " dev " << a.name << "\n"
              << "addr add " << b.network << " dev " << b.name << "\n"
              << "link set " << a.name << " up\n";
    }
    return batch.str();
}

std::string blockOf(const End& end) {
    return end.name + "  " + end.hardwareAddress + " 1500 " + (end.up ? "UP" : "DOWN") + "\n   " +
           end.network + "\n   Veth interface\n   Likely peer: " + end.peer + "\n\n";
}

// The names in the order of the kernel's link dump, as `ip -o link show`
// printed them ("3: va0@vb0: <...> ...").
std::vector<std::string> dumpOrder(const std::filesystem::path& listing) {
    std::vector<std::string> names;
    std::ifstream file(listing);
    for (std::string line; std::getline(file, line);) {
        const auto start = line.find(": ") + 2;
        names.push_back(line.substr(start, line.find_first_of("@:", start) - start));
    }
    return names;
}

class ManyLinks : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "linkreport-stress-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_;
};

TEST_F(ManyLinks, FiveHundredVethPairsAreReportedWhole) {
    const auto batch = directory_ / "links.batch";
    const auto listing = directory_ / "links.listing";
    std::ofstream(batch) << setupBatch();

    RunSpec spec;
    spec.setup = "ip -batch " + batch.string() + "\nip -o link show > " + listing.string() + "\n";
    spec.environment = binaryEnvironment();
    const RunResult result = runInNamespace(std::move(spec));
    LINKREPORT_REQUIRE_BINARY_RAN(result);
    ASSERT_EQ(describeWaitStatus(result.waitStatus), describeWaitStatus(0)) << result.errors;
    EXPECT_EQ(result.errors, "");

    std::map<std::string, std::string> blocks{{"lo", "lo   65536 DOWN\n\n"}};
    for (int n = 0; n < pairs; ++n) {
        for (const char side : {'a', 'b'}) {
            const End end = endOf(n, side);
            blocks[end.name] = blockOf(end);
        }
    }
    const auto order = dumpOrder(listing);
    ASSERT_EQ(order.size(), blocks.size());
    std::string expected;
    for (const auto& name : order) {
        ASSERT_EQ(blocks.count(name), 1U) << "unexpected link " << name;
        expected += blocks[name];
    }
    // Compared whole, but a mismatch is reported by its first differing
    // line rather than as two megabyte-long strings.
    if (result.output != expected) {
        std::istringstream got(result.output);
        std::istringstream want(expected);
        std::string gotLine;
        std::string wantLine;
        for (int line = 1;; ++line) {
            const bool more = static_cast<bool>(std::getline(want, wantLine));
            const bool moreGot = static_cast<bool>(std::getline(got, gotLine));
            if (!more && !moreGot) break;
            ASSERT_TRUE(more && moreGot && gotLine == wantLine)
                << "first difference at line " << line << ": expected \""
                << (more ? wantLine : "<end>") << "\", got \"" << (moreGot ? gotLine : "<end>")
                << "\"";
        }
        FAIL() << "the reports differ only in their final newline";
    }
    EXPECT_EQ(shapeProblem(result.output), "");
}

}  // namespace
}  // namespace linkreport::testing

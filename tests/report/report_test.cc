// SPDX-License-Identifier: MIT
// The report driven through the scripted kernel: the peer search, failure
// lines, and the writes that make up each line.

#include "report/report.h"

#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_kernel.h"
#include "support/message_builder.h"
#include "support/scripted_report.h"

namespace linkreport::report {
namespace {

using styling::ColourProfile;
using testing::AddressFields;
using testing::Addressing;
using testing::Bytes;
using testing::FakeKernel;
using testing::link;
using testing::LinkFields;
using testing::remote;
using testing::scriptAddresses;
using testing::scriptFailure;
using testing::scriptLinks;
using testing::WriteLog;

// A link without hardware address, MTU 0, down, as plain text.
constexpr auto* line = &testing::plainLine;

// GoogleTest builds a fresh fixture for each test, so no script or output carries over. A test
// scripts the exchanges in the order the report asks for them, the link dump and then one address
// dump per link, and only then calls run() or runText().
class ReportTest : public ::testing::Test {
protected:
    // Runs the report and returns its writes.
    const std::vector<std::string>& run(ColourProfile profile = ColourProfile::Plain) {
        writeReport(reportStyles(), kernel_, log_.fd(), profile);
        // These are EXPECT checks because the ASSERT forms need a function returning void, and
        // run() returns the writes. Together they catch a socket left open and a query beyond the
        // scripted ones.
        EXPECT_TRUE(kernel_.faults().empty());
        EXPECT_TRUE(kernel_.allClosed());
        EXPECT_EQ(kernel_.unscriptedExchanges(), 0U) << "the report made an unexpected query";
        return log_.writes();
    }

    // For tests that care about the text and not about how it is split into writes. It keeps
    // run()'s Plain default, so the expected strings hold no styling escapes.
    std::string runText() {
        run();
        return log_.text();
    }

    FakeKernel kernel_;
    WriteLog log_;
};

struct PeerCase {
    const char* name;
    std::vector<LinkFields> links;
    std::string report;

    friend void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }
};

class PeerSearch : public ReportTest, public ::testing::WithParamInterface<PeerCase> {};

// Every link gets an address dump with no addresses, so apart from the link lines and the blank
// line that ends each block, the expected text comes from the peer search.
TEST_P(PeerSearch, NamesTheFirstVethWhoseParentIsThisLink) {
    scriptLinks(kernel_, GetParam().links);
    for (std::size_t i = 0; i < GetParam().links.size(); ++i)
        scriptAddresses(kernel_);
    EXPECT_EQ(runText(), GetParam().report);
}

const std::string veth = "   Veth interface\n";
const std::string noPeer = "   Peer likely in another namespace\n";
std::string peer(const std::string& name) {
    return "   Likely peer: " + name + "\n";
}

// A link's peer is the first other veth in dump order whose parent equals its index, where neither
// link has a netnsid. In EarlierOfTwoPointingAtAThirdWins x and y both have parent 3, so z (index
// 3) names x; z has parent 2, so y names z; nothing has parent 1, so x gets none.
// AllBitsParentIsNotIndexMinusOne sets index -1 against parent 0xFFFFFFFF, which are equal only if
// the index is cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Links, PeerSearch,
    ::testing::Values(
        PeerCase{"PairBothWays",
                 {link(5, "a", "veth", 9), link(9, "b", "veth", 5)},
                 line("a") + veth + peer("b") + "\n" + line("b") + veth + peer("a") + "\n"},
        PeerCase{"EarlierOfTwoPointingAtAThirdWins",
                 {link(1, "x", "veth", 3), link(2, "y", "veth", 3), link(3, "z", "veth", 2)},
                 line("x") + veth + noPeer + "\n" + line("y") + veth + peer("z") + "\n" +
                     line("z") + veth + peer("x") + "\n"},
        PeerCase{"OtherKindWithMatchingParentIsNoPeer",
                 {link(1, "v", "veth", 2), link(2, "br", "bridge", 1), link(3, "d", {}, 1)},
                 line("v") + veth + noPeer + "\n" + line("br") + "\n" + line("d") + "\n"},
        PeerCase{"OwnIndexIsNotItsOwnPeer",
                 {link(4, "self", "veth", 4)},
                 line("self") + veth + noPeer + "\n"},
        PeerCase{"SelfParentedVethBeforeThePeerIsPassedOver",
                 {link(4, "self", "veth", 4), link(7, "w", "veth", 4)},
                 line("self") + veth + peer("w") + "\n" + line("w") + veth + noPeer + "\n"},
        PeerCase{"KindMustBeExactlyVeth",
                 {link(1, "v", "veth", 0), link(2, "upper", "Veth", 1), link(3, "long", "veth0", 1),
                  link(4, "short", "vet", 1)},
                 line("v") + veth + noPeer + "\n" + line("upper") + "\n" + line("long") + "\n" +
                     line("short") + "\n"},
        PeerCase{"AllBitsParentIsNotIndexMinusOne",
                 {link(-1, "neg", "veth", 0), link(2, "w", "veth", 0xFFFFFFFFU)},
                 line("neg") + veth + noPeer + "\n" + line("w") + veth + noPeer + "\n"},
        PeerCase{"NamesAreEscaped",
                 {link(1, "a\x1b[2J", "veth", 2), link(2, "b\xc2\x9b", "veth", 1)},
                 line("a\\x1b[2J") + veth + peer("b\\xc2\\x9b") + "\n" + line("b\\xc2\\x9b") +
                     veth + peer("a\\x1b[2J") + "\n"},
        // The other end of a link with a netnsid lives in another namespace,
        // so its parent index counts there: crossed indexes must not pair.
        PeerCase{"CrossedIndexesInOtherNamespacesDoNotPair",
                 {remote(10, "p0", 30, 0), remote(30, "q0", 10, 1)},
                 line("p0") + veth + noPeer + "\n" + line("q0") + veth + noPeer + "\n"},
        PeerCase{
            "RemoteEndIsNeverALocalPeer",
            {link(2, "local", "veth", 5), remote(7, "outer", 2, 0), link(5, "mate", "veth", 2)},
            line("local") + veth + peer("mate") + "\n" + line("outer") + veth + noPeer + "\n" +
                line("mate") + veth + peer("local") + "\n"},
        PeerCase{"NetnsIdZeroCountsAsPresent",
                 {remote(1, "a", 2, 0), link(2, "b", "veth", 1)},
                 line("a") + veth + noPeer + "\n" + line("b") + veth + noPeer + "\n"}),
    [](const auto& info) { return info.param.name; });

// script is a plain function pointer, so the lambdas in the table cannot capture anything; they
// work through the kernel argument.
struct FailureCase {
    const char* name;
    // Scripts the kernel's side of the whole run.
    void (*script)(FakeKernel& kernel);
    std::string report;

    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class FailureLines : public ReportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureLines, BecomeLinesOfTheReport) {
    GetParam().script(kernel_);
    EXPECT_EQ(runText(), GetParam().report);
}

AddressFields address(std::uint32_t index, Bytes local, std::uint8_t prefixLength) {
    return {.index = index, .prefixLength = prefixLength, .local = local, .address = local};
}

// A failed link dump makes its error line the whole report. A failed address dump ends just that
// link's block, without veth lines or the closing blank line, and the report goes on with the next
// link.
INSTANTIATE_TEST_SUITE_P(
    Queries, FailureLines,
    ::testing::Values(
        FailureCase{"LinkDumpRefused", [](FakeKernel& k) { scriptFailure(k, EPERM); },
                    "Error listing links: operation not permitted\n"},
        FailureCase{
            "LinkDumpInterrupted",
            [](FakeKernel& k) {
                // Both links arrive with the interruption flag set, yet neither is printed: an
                // incomplete link list counts as a failure.
                scriptLinks(k, {link(1, "lo"), link(2, "eth0")}, NLM_F_MULTI | NLM_F_DUMP_INTR);
            },
            "Error listing links: results may be incomplete or inconsistent\n"},
        FailureCase{"NoLinks", [](FakeKernel& k) { scriptLinks(k, {}); }, ""},
        FailureCase{
            "AddressDumpFailsForOneLink",
            [](FakeKernel& k) {
                // v and w point at each other. The failure of v's address dump costs v its own
                // peer lines, but w still names v, because the peer is found among the links
                // already listed.
                scriptLinks(k, {link(1, "a"), link(2, "v", "veth", 3), link(3, "w", "veth", 2)});
                scriptAddresses(k, {address(1, testing::ipv4(10, 0, 0, 1), 8)});
                scriptFailure(k, EBUSY);
                scriptAddresses(k, {address(3, testing::ipv4(10, 0, 0, 3), 24)});
            },
            line("a") + "   10.0.0.1/8\n\n" + line("v") +
                "  Error getting addresses: device or resource busy\n" + line("w") +
                "   10.0.0.3/24\n" + veth + peer("v") + "\n"},
        FailureCase{"AddressDumpInterrupted",
                    [](FakeKernel& k) {
                        scriptLinks(k, {link(1, "a"), link(2, "b")});
                        // The address arrives with the interrupted dump and is still not printed;
                        // the second link's dump is an exchange of its own and is unaffected.
                        scriptAddresses(k, {address(1, testing::ipv4(10, 0, 0, 1), 8)},
                                        NLM_F_MULTI | NLM_F_DUMP_INTR);
                        scriptAddresses(k, {address(2, testing::ipv4(10, 0, 0, 2), 8)});
                    },
                    line("a") +
                        "  Error getting addresses: results may be incomplete or inconsistent\n" +
                        line("b") + "   10.0.0.2/8\n\n"}),
    [](const auto& info) { return info.param.name; });

// Pins the split into writes as well as the bytes: name, hardware address, MTU and state are four
// writes that together form one line, and each later line, the blank one included, is a single
// write.
TEST_F(ReportTest, WritesEachPieceStyledAndEachLineInItsOwnWrite) {
    const Bytes mac = {0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x01};
    // veth1's index 4 is veth0's parent, so veth1 names veth0. Nothing has parent 3, so veth0 gets
    // no peer although it points at veth1: the search reads the other link's parent, not the
    // link's own.
    scriptLinks(kernel_, {{.index = 3,
                           .name = "veth0",
                           .flags = IFF_UP,
                           .mtu = 1500,
                           .address = mac,
                           .kind = "veth",
                           .parent = 4},
                          {.index = 4, .name = "veth1", .mtu = 9000, .kind = "veth", .parent = 0}});
    // The second entry has neither a local nor a peer address, which leaves no network to print
    // and gives the nil line.
    scriptAddresses(kernel_, {address(3, testing::ipv4(192, 168, 50, 1), 24),
                              {.index = 3, .prefixLength = 24}});
    scriptAddresses(kernel_);
    const std::vector<std::string> expected = {
        "\x1b[1;38;5;63mveth0\x1b[0m ",
        "\x1b[2m aa:bb:cc:00:00:01\x1b[0m",
        "\x1b[2m 1500\x1b[0m",
        " \x1b[38;5;42mUP\x1b[0m\n",
        "   \x1b[38;5;203m192.168.50.1/24\x1b[0m\n",
        "   \x1b[38;5;203m<nil>\x1b[0m\n",
        "   \x1b[38;5;33mVeth interface\x1b[0m\n",
        "   \x1b[38;5;33mPeer likely in another namespace\x1b[0m\n",
        "\n",
        "\x1b[1;38;5;63mveth1\x1b[0m ",
        "\x1b[2m \x1b[0m",
        "\x1b[2m 9000\x1b[0m",
        " \x1b[38;5;196mDOWN\x1b[0m\n",
        "   \x1b[38;5;33mVeth interface\x1b[0m\n",
        "   \x1b[38;5;33mLikely peer:\x1b[0m veth0\n",
        "\n",
    };
    EXPECT_EQ(run(ColourProfile::Ansi256), expected);
}

// Each link takes four writes for its line and one for its failure, five in all, so the failures
// sit at 4 and 9. A blank line after a failure would break the count, and styling would break the
// text.
TEST_F(ReportTest, FailureLinesStayPlainUnderColour) {
    scriptLinks(kernel_, {link(1, "a"), link(2, "b")});
    scriptFailure(kernel_, ENOBUFS);
    scriptFailure(kernel_, EINVAL);
    const std::vector<std::string>& writes = run(ColourProfile::Ansi16);
    ASSERT_EQ(writes.size(), 10U);
    EXPECT_EQ(writes[4], "  Error getting addresses: no buffer space available\n");
    EXPECT_EQ(writes[9], "  Error getting addresses: invalid argument\n");

    FakeKernel refusing;
    refusing.scriptExchange().reply(
        [](Addressing to) { return testing::errorMessage(to, -EACCES); });
    WriteLog log;
    writeReport(reportStyles(), refusing, log.fd(), ColourProfile::Ansi256);
    EXPECT_EQ(log.writes(), std::vector<std::string>{"Error listing links: permission denied\n"});
}

TEST_F(ReportTest, LinkLineIsOutBeforeItsAddressQuery) {
    scriptLinks(kernel_, {link(1, "first"), link(2, "second")});
    std::vector<std::string> writtenAtQuery;
    for (int i = 0; i < 2; ++i) {
        // The reply builder runs when the query is made, so the log it reads shows what had been
        // written by that moment.
        kernel_.scriptExchange().reply([this, &writtenAtQuery](Addressing to) {
            writtenAtQuery.push_back(log_.text());
            return testing::doneMessage(to);
        });
    }
    run();
    // The second snapshot holds the first link's finished block, its line and the blank one, and
    // then the second link's line.
    EXPECT_EQ(writtenAtQuery,
              (std::vector<std::string>{line("first"), line("first") + "\n" + line("second")}));
}

}  // namespace
}  // namespace linkreport::report

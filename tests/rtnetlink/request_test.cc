// SPDX-License-Identifier: MIT
#include "rtnetlink/request.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <bit>

#include "rtnetlink/address_dump.h"
#include "rtnetlink/link_dump.h"
#include "rtnetlink/nsid_query.h"
#include "support/fake_kernel.h"

namespace linkreport::rtnetlink {
namespace {

namespace fake = linkreport::testing;
using fake::Bytes;

// The sequence number of the next request.
std::uint32_t nextNumber() {
    // Asking for the number uses one up, so the following request gets one more. Call this before
    // the query under test, with no other request in between.
    return nextSequence() + 1;
}

// `bytes` with `sequence` in the nlmsg_seq field of their header.
Bytes numbered(Bytes bytes, std::uint32_t sequence) {
    // The field starts at byte 8 and is written lowest byte first: 0x01020304 becomes 4, 3, 2, 1.
    for (std::size_t i = 0; i < 4; ++i)
        bytes[8 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return bytes;
}

TEST(RequestTest, NewRequestTakesTheNextSequenceNumber) {
    const std::uint32_t next = nextNumber();
    const RequestMessage request = newRequest(RTM_GETADDR, NLM_F_DUMP);
    EXPECT_EQ(request.sequence, next);
    // NLM_F_DUMP is 0x0300, and newRequest adds NLM_F_REQUEST, which is 1.
    EXPECT_EQ(request.flags, 0x0301);
    EXPECT_EQ(request.type, RTM_GETADDR);
    // The length of the bare header, before any payload is appended.
    EXPECT_EQ(request.length, 16U);
    EXPECT_EQ(request.portId, 0U);
    EXPECT_EQ(newRequest(RTM_GETLINK, 0).sequence, next + 1);
}

TEST(RequestTest, EncodingSetsTheLengthAndJoinsTheBlocks) {
    RequestMessage request = newRequest(0x1234, 0x0200);
    // Replaces the drawn number with a fixed one whose four bytes all differ, so a wrong byte
    // order would show.
    request.sequence = 0x01020304;
    appendPayload(request, Bytes{0xA1, 0xA2, 0xA3, 0xA4});
    appendPayload(request, Bytes{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8});
    const auto encoded = encodeRequest(request);
    EXPECT_EQ(
        Bytes(encoded.begin(), encoded.end()),
        (Bytes{28, 0, 0,    0,    0x34, 0x12, 0x01, 0x02, 0x04, 0x03, 0x02, 0x01, 0,    0,
               0,  0, 0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8}));
    // Encoding also stores the total in the request it was given: 16 bytes of header plus blocks
    // of 4 and 8.
    EXPECT_EQ(request.length, 28U);
}

// The queries' requests, byte for byte as a little-endian kernel reads them.
class QueryRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the expected bytes are not compared
        // on a big-endian machine.
        if (std::endian::native != std::endian::little) GTEST_SKIP() << "bytes are little-endian";
    }

    // Requires that the whole test made one exchange with one datagram. The checks do not stop the
    // function, so at() throws on an empty list, which GoogleTest reports as a failure.
    Bytes onlySent() {
        EXPECT_EQ(kernel.exchanges().size(), 1U);
        EXPECT_EQ(kernel.exchanges().at(0).sent.size(), 1U);
        return kernel.exchanges().at(0).sent.at(0);
    }

    fake::FakeKernel kernel;
};

TEST_F(QueryRequestTest, LinkDumpAsksForEveryLinkWithVirtualFunctions) {
    const std::uint32_t next = nextNumber();
    // A dump that ends at once is enough, since only the request is examined.
    kernel.scriptExchange().reply([](fake::Addressing to) { return fake::doneMessage(to); });
    listLinks(kernel);
    EXPECT_EQ(onlySent(),
              numbered(Bytes{40, 0, 0, 0, 18, 0, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0,
                             0,  0, 0, 0, 0,  0, 0,    0,    0, 0, 0, 0, 8, 0, 29, 0, 1, 0, 0, 0},
                       next));
}

// On a session's socket the link dump is the same request, counters and all.
TEST_F(QueryRequestTest, LinkDumpOnASessionAsksTheSame) {
    const std::uint32_t next = nextNumber();
    kernel.scriptExchange().reply([](fake::Addressing to) { return fake::doneMessage(to); });
    {
        ExchangeSession session(NETLINK_ROUTE, kernel);
        listLinks(session);
    }
    EXPECT_EQ(onlySent(),
              numbered(Bytes{40, 0, 0, 0, 18, 0, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0,
                             0,  0, 0, 0, 0,  0, 0,    0,    0, 0, 0, 0, 8, 0, 29, 0, 1, 0, 0, 0},
                       next));
}

// Both IP families in one dump: ifa_family AF_UNSPEC.
TEST_F(QueryRequestTest, InetAddressDumpAsksForEveryFamily) {
    const std::uint32_t next = nextNumber();
    kernel.scriptExchange().reply([](fake::Addressing to) { return fake::doneMessage(to); });
    {
        ExchangeSession session(NETLINK_ROUTE, kernel);
        const std::vector<LinkRecord> links{LinkRecord{.index = 3}};
        listInetAddressesByLink(links, session);
    }
    EXPECT_EQ(onlySent(), numbered(Bytes{24, 0, 0, 0, 22, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                         0,  0, 0, 0, 0,  0, 0, 0},
                                   next));
}

TEST_F(QueryRequestTest, AddressDumpAsksForOneFamily) {
    const std::uint32_t next = nextNumber();
    kernel.scriptExchange().reply([](fake::Addressing to) { return fake::doneMessage(to); });
    // Index 3 does not appear in the expected bytes: the kernel is asked for the family's
    // addresses on all links, not just this one.
    listAddresses(LinkRecord{.index = 3}, AF_INET, kernel);
    EXPECT_EQ(onlySent(), numbered(Bytes{24, 0, 0, 0, 22, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                         2,  0, 0, 0, 0,  0, 0, 0},
                                   next));
}

TEST_F(QueryRequestTest, NamespaceWideAddressDumpSendsTheSameRequest) {
    const std::uint32_t next = nextNumber();
    kernel.scriptExchange().reply([](fake::Addressing to) { return fake::doneMessage(to); });
    // Two links still lead to a single request, because onlySent() accepts no second exchange or
    // datagram.
    const std::vector<LinkRecord> links{LinkRecord{.index = 3}, LinkRecord{.index = 4}};
    listAddressesByLink(links, AF_INET, kernel);
    EXPECT_EQ(onlySent(), numbered(Bytes{24, 0, 0, 0, 22, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                         2,  0, 0, 0, 0,  0, 0, 0},
                                   next));
}

TEST_F(QueryRequestTest, NsidQueryNamesTheNamespaceByDescriptor) {
    const std::uint32_t next = nextNumber();
    kernel.scriptExchange().reply([](fake::Addressing to) { return fake::nsidMessage(to, 0); });
    {
        ExchangeSession session(NETLINK_ROUTE, kernel);
        // The descriptor's two low bytes differ, so the expected 2, 1, 0, 0 shows both its byte
        // order and its width.
        const int fds[] = {0x0102};
        queryNsids(fds, session);
    }
    // RTM_GETNSID, NLM_F_REQUEST alone, the padded rtgenmsg (AF_UNSPEC)
    // and NETNSA_FD.
    EXPECT_EQ(onlySent(), numbered(Bytes{28, 0, 0, 0, 90, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                         0,  0, 0, 0, 8,  0, 3, 0, 2, 1, 0, 0},
                                   next));
}

TEST_F(QueryRequestTest, QueriesInARowUseConsecutiveNumbersAndTheirOwnSockets) {
    const std::uint32_t next = nextNumber();
    for (int i = 0; i < 3; ++i) {
        // Each query opens its own socket and therefore needs its own scripted exchange.
        kernel.scriptExchange().reply([](fake::Addressing to) { return fake::doneMessage(to); });
    }
    listLinks(kernel);
    listAddresses(LinkRecord{.index = 1}, AF_INET, kernel);
    listLinks(kernel);

    const auto& exchanges = kernel.exchanges();
    ASSERT_EQ(exchanges.size(), 3U);
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        ASSERT_EQ(exchanges[i].sent.size(), 1U);
        // Also shows that a query draws exactly one number: with `next` at 10 the three requests
        // carry 10, 11 and 12.
        EXPECT_EQ(fake::sequenceOf(exchanges[i].sent[0]), next + i);
        EXPECT_EQ(exchanges[i].closes, 1);
    }
    // Only neighbouring queries are compared; the first and third may share a descriptor number.
    EXPECT_NE(exchanges[0].fd, exchanges[1].fd);
    EXPECT_NE(exchanges[1].fd, exchanges[2].fd);
    EXPECT_TRUE(kernel.faults().empty());
}

}  // namespace
}  // namespace linkreport::rtnetlink

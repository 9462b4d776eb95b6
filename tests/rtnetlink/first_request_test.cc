// SPDX-License-Identifier: MIT
// Runs alone in its own process, so its first request is the process's
// first.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "rtnetlink/address_dump.h"
#include "rtnetlink/link_dump.h"
#include "support/fake_kernel.h"

namespace linkreport::rtnetlink {
namespace {

namespace fake = linkreport::testing;

// Gives 0 unless exactly one datagram went out. A missing or repeated request then fails the
// comparison with 1 or 2 instead of reading an element that may not exist.
std::uint32_t sentSequence(const fake::ExchangeRecord& exchange) {
    return exchange.sent.size() == 1 ? fake::sequenceOf(exchange.sent[0]) : 0;
}

TEST(FirstRequestTest, TheProcessCountsFromOne) {
    fake::FakeKernel kernel;
    kernel.scriptExchange().reply([](fake::Addressing to) {
        return fake::datagram(
            {fake::linkMessage(to, {.index = 1, .name = "lo"}), fake::doneMessage(to)});
    });
    kernel.scriptExchange().reply([](fake::Addressing to) { return fake::doneMessage(to); });

    const LinkList links = listLinks(kernel);
    ASSERT_EQ(links.links.size(), 1U);
    // The link dump has to run first: it takes number 1 and supplies the link that this call
    // needs, which leaves number 2 for the address request.
    listAddresses(links.links[0], AF_INET, kernel);

    ASSERT_EQ(kernel.exchanges().size(), 2U);
    EXPECT_EQ(sentSequence(kernel.exchanges()[0]), 1U);
    EXPECT_EQ(sentSequence(kernel.exchanges()[1]), 2U);
}

}  // namespace
}  // namespace linkreport::rtnetlink

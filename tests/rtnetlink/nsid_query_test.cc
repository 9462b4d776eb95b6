// SPDX-License-Identifier: MIT
#include "rtnetlink/nsid_query.h"

#include <gtest/gtest.h>

#include <linux/net_namespace.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/fake_kernel.h"
#include "support/printers.h"

namespace linkreport::rtnetlink {
namespace {

namespace fake = linkreport::testing;
using fake::Addressing;
using fake::Bytes;

struct NsidCase {
    std::string name;
    // Scripts the one exchange of the query.
    std::function<void(fake::ExchangeScript&)> script;
    std::optional<std::int32_t> nsid;
    MaybeError error;
};

void PrintTo(const NsidCase& row, std::ostream* out) {
    *out << row.name;
}

fake::ReplyBuilder answer(std::optional<std::int32_t> nsid) {
    return [nsid](Addressing to) { return fake::nsidMessage(to, nsid); };
}

const NsidCase nsidCases[] = {
    {"Assigned", [](auto& s) { s.reply(answer(7)); }, 7, std::nullopt},
    {"AssignedZero", [](auto& s) { s.reply(answer(0)); }, 0, std::nullopt},
    {"NotAssigned", [](auto& s) { s.reply(answer(NETNSA_NSID_NOT_ASSIGNED)); }, std::nullopt,
     std::nullopt},
    // The kernel refuses a descriptor that is not a network namespace.
    {"KernelRefusal",
     [](auto& s) { s.reply([](Addressing to) { return fake::errorMessage(to, -EINVAL); }); },
     std::nullopt, systemError(EINVAL)},
    {"BadDescriptor",
     [](auto& s) { s.reply([](Addressing to) { return fake::errorMessage(to, -EBADF); }); },
     std::nullopt, systemError(EBADF)},
    {"AcknowledgementWithoutAnswer",
     [](auto& s) { s.reply([](Addressing to) { return fake::errorMessage(to, 0); }); },
     std::nullopt, systemError(EINVAL)},
    {"AnswerWithoutNsid", [](auto& s) { s.reply(answer(std::nullopt)); }, std::nullopt,
     systemError(EINVAL)},
    {"ShortNsid",
     [](auto& s) {
         s.reply([](Addressing to) {
             return fake::MessageBuilder(RTM_NEWNSID, 0, to)
                 .payload(Bytes{0, 0, 0, 0})
                 .attribute(NETNSA_NSID, Bytes{1, 0})
                 .finish();
         });
     },
     std::nullopt, systemError(EINVAL)},
    {"ShortHeader",
     [](auto& s) {
         s.reply([](Addressing to) {
             return fake::MessageBuilder(RTM_NEWNSID, 0, to).payload(Bytes{0, 0}).finish();
         });
     },
     std::nullopt, systemError(EINVAL)},
    {"MalformedAttributes",
     [](auto& s) {
         s.reply([](Addressing to) {
             return fake::MessageBuilder(RTM_NEWNSID, 0, to)
                 .payload(Bytes{0, 0, 0, 0, 40, 0, NETNSA_NSID, 0})
                 .finish();
         });
     },
     std::nullopt, systemError(EINVAL)},
    // Other namespaces' numbers ride along when a target is asked for; the
    // answer is still NETNSA_NSID.
    {"OtherAttributesFirst",
     [](auto& s) {
         s.reply([](Addressing to) {
             return fake::MessageBuilder(RTM_NEWNSID, 0, to)
                 .payload(Bytes{0, 0, 0, 0})
                 .attribute(NETNSA_CURRENT_NSID, fake::u32Value(3))
                 .attribute(NETNSA_NSID, fake::u32Value(12))
                 .finish();
         });
     },
     12, std::nullopt},
    // The limit of open descriptors is reached.
    {"NoSocket", [](auto& s) { s.failSocket(EMFILE); }, std::nullopt, systemError(EMFILE)},
    {"ReceiveFails", [](auto& s) { s.failReceive(ENOBUFS); }, std::nullopt, systemError(ENOBUFS)},
};

class QueryNsidTest : public ::testing::TestWithParam<NsidCase> {};

TEST_P(QueryNsidTest, AnswersWithTheNumberOrTheFailure) {
    fake::FakeKernel kernel;
    GetParam().script(kernel.scriptExchange());
    const NsidAnswer answer = queryNsid(5, kernel);
    EXPECT_EQ(answer.nsid, GetParam().nsid);
    EXPECT_EQ(answer.error, GetParam().error);
    EXPECT_EQ(kernel.exchanges().size(), 1U);
    EXPECT_EQ(kernel.unscriptedExchanges(), 0U);
    EXPECT_TRUE(kernel.allClosed());
    EXPECT_TRUE(kernel.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, QueryNsidTest, ::testing::ValuesIn(nsidCases),
                         [](const auto& info) { return info.param.name; });

TEST(QueryNsidTest, AnswerForAnotherRequestIsNotTaken) {
    fake::FakeKernel kernel;
    kernel.scriptExchange().reply([](Addressing to) {
        return fake::nsidMessage({.sequence = to.sequence + 1, .portId = to.portId}, 4);
    });
    const NsidAnswer answer = queryNsid(5, kernel);
    EXPECT_FALSE(answer.nsid);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->systemCode, 0);
    EXPECT_TRUE(kernel.allClosed());
}

}  // namespace
}  // namespace linkreport::rtnetlink

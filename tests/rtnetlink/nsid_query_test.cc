// SPDX-License-Identifier: MIT
#include "rtnetlink/nsid_query.h"

#include <gtest/gtest.h>

#include <linux/net_namespace.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "support/fake_kernel.h"
#include "support/printers.h"
#include "support/scripted_report.h"

namespace linkreport::rtnetlink {
namespace {

namespace fake = linkreport::testing;
using fake::Addressing;
using fake::Bytes;

// Drives queryNsids against a scripted fake kernel and checks both the answers and the traffic the
// fake recorded. Each test scripts its exchanges first, then asks through askTogether or askAlone,
// and afterwards inspects the datagrams, the sockets and their closing. The table covers one
// question with one outcome per row. The later tests cover several questions in one datagram,
// where a failed answer or an overlong one makes the session ask again on another socket.
struct NsidCase {
    std::string name;
    // Scripts the one exchange of the query.
    std::function<void(fake::ExchangeScript&)> script;
    // Empty in two cases: with no error the namespace simply has no number, with an error the
    // query failed.
    std::optional<std::int32_t> nsid;
    MaybeError error;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// its raw bytes.
void PrintTo(const NsidCase& row, std::ostream* out) {
    *out << row.name;
}

const NsidCase nsidCases[] = {
    {"Assigned", [](auto& s) { s.reply(fake::nsidAnswer(7)); }, 7, std::nullopt},
    {"AssignedZero", [](auto& s) { s.reply(fake::nsidAnswer(0)); }, 0, std::nullopt},
    {"NotAssigned", [](auto& s) { s.reply(fake::nsidAnswer(NETNSA_NSID_NOT_ASSIGNED)); },
     std::nullopt, std::nullopt},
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
    {"AnswerWithoutNsid", [](auto& s) { s.reply(fake::nsidAnswer(std::nullopt)); }, std::nullopt,
     systemError(EINVAL)},
    {"ShortNsid",
     [](auto& s) {
         // The attribute is found but carries two bytes where a 32-bit number is needed, so it
         // must fail rather than read as 1.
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
         // Two bytes are fewer than the four that the padded rtgenmsg takes before the first
         // attribute.
         s.reply([](Addressing to) {
             return fake::MessageBuilder(RTM_NEWNSID, 0, to).payload(Bytes{0, 0}).finish();
         });
     },
     std::nullopt, systemError(EINVAL)},
    {"MalformedAttributes",
     [](auto& s) {
         // The attribute header claims 40 bytes although only its own four are left in the
         // message.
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
         // The wanted attribute comes second, so taking the first number found would give 3
         // instead of 12.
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

// Asks about `fds` together on a session that is closed before it returns.
std::vector<NsidAnswer> askTogether(fake::FakeKernel& kernel, std::span<const int> fds) {
    // The session is destroyed on return, after the answers are built, which lets callers check
    // allClosed() straight away.
    ExchangeSession session(NETLINK_ROUTE, kernel);
    return queryNsids(fds, session);
}

// One question alone.
NsidAnswer askAlone(fake::FakeKernel& kernel) {
    const int fds[] = {5};
    std::vector<NsidAnswer> answers = askTogether(kernel, fds);
    EXPECT_EQ(answers.size(), 1U);
    // EXPECT_EQ does not leave the function, and ASSERT_EQ cannot be used where a value is
    // returned, so front() needs its own guard against an empty vector.
    return answers.empty() ? NsidAnswer{} : std::move(answers.front());
}

class QueryNsidTest : public ::testing::TestWithParam<NsidCase> {};

TEST_P(QueryNsidTest, AnswersWithTheNumberOrTheFailure) {
    fake::FakeKernel kernel;
    GetParam().script(kernel.scriptExchange());
    const NsidAnswer answer = askAlone(kernel);
    EXPECT_EQ(answer.nsid, GetParam().nsid);
    EXPECT_EQ(answer.error, GetParam().error);
    // Holds for failing rows too: a question asked alone is not repeated on a second socket, and
    // even a refused socket counts as an exchange.
    EXPECT_EQ(kernel.exchanges().size(), 1U);
    EXPECT_EQ(kernel.unscriptedExchanges(), 0U);
    EXPECT_TRUE(kernel.allClosed());
    EXPECT_TRUE(kernel.faults().empty());
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, QueryNsidTest, ::testing::ValuesIn(nsidCases),
                         [](const auto& info) { return info.param.name; });

// The table's tests run under the suite name Table/QueryNsidTest, so this plain TEST does not mix
// two fixture classes in one suite.
TEST(QueryNsidTest, AnswerForAnotherRequestIsNotTaken) {
    fake::FakeKernel kernel;
    kernel.scriptExchange().reply([](Addressing to) {
        return fake::nsidMessage({.sequence = to.sequence + 1, .portId = to.portId}, 4);
    });
    const NsidAnswer answer = askAlone(kernel);
    EXPECT_FALSE(answer.nsid);
    ASSERT_TRUE(answer.error);
    // Code 0 marks a finding of the query itself; no errno value came from the kernel.
    EXPECT_EQ(answer.error->systemCode, 0);
    EXPECT_TRUE(kernel.allClosed());
}

// ---- Questions sent together on the socket of one session.

std::int32_t namespaceFdOf(const Bytes& request) {
    // The descriptor sits behind the 16-byte netlink header, the 4-byte padded rtgenmsg and the
    // 4-byte attribute header, hence offset 24. The request must hold at least 28 bytes, and
    // memcpy avoids an unaligned read.
    std::int32_t fd = 0;
    std::memcpy(&fd, request.data() + 24, sizeof fd);
    return fd;
}

// The NETNSA_FD and sequence number of every question in one datagram.
std::vector<std::pair<std::int32_t, std::uint32_t>> questionsIn(const Bytes& datagram) {
    std::vector<std::pair<std::int32_t, std::uint32_t>> questions;
    // A question is 28 bytes long, so 84 bytes give three. Adding to `at` rather than subtracting
    // from the size keeps a datagram shorter than 28 bytes from wrapping around.
    for (std::size_t at = 0; at + 28 <= datagram.size(); at += 28) {
        const Bytes one(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                        datagram.begin() + static_cast<std::ptrdiff_t>(at + 28));
        questions.emplace_back(namespaceFdOf(one), fake::sequenceOf(one));
    }
    return questions;
}

TEST(ExchangeSessionTest, QuestionsSentTogetherAreAnsweredInTurn) {
    fake::FakeKernel kernel;
    // The second argument counts from the first question of the datagram, so each reply carries
    // the sequence number of its own question.
    kernel.scriptExchange()
        .reply(fake::nsidAnswer(7, 0))
        .reply(fake::nsidAnswer(NETNSA_NSID_NOT_ASSIGNED, 1))
        .reply(fake::nsidAnswer(0, 2));
    const int fds[] = {5, 6, 9};
    const std::vector<NsidAnswer> answers = askTogether(kernel, fds);
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_EQ(answers[0].nsid, 7);
    // A namespace without a number yields neither number nor error, and it does not stop the
    // answers behind it from being read.
    EXPECT_FALSE(answers[1].nsid);
    EXPECT_FALSE(answers[1].error);
    EXPECT_EQ(answers[2].nsid, 0);
    ASSERT_EQ(kernel.exchanges().size(), 1U);
    ASSERT_EQ(kernel.exchanges()[0].sent.size(), 1U);
    const auto questions = questionsIn(kernel.exchanges()[0].sent[0]);
    ASSERT_EQ(questions.size(), 3U);
    EXPECT_EQ(questions[0].first, 5);
    EXPECT_EQ(questions[1].first, 6);
    EXPECT_EQ(questions[2].first, 9);
    EXPECT_EQ(questions[1].second, questions[0].second + 1);
    EXPECT_EQ(questions[2].second, questions[0].second + 2);
    EXPECT_TRUE(kernel.allClosed());
    EXPECT_TRUE(kernel.faults().empty());
}

// So many that their answers could crowd the socket's receive buffer.
TEST(ExchangeSessionTest, ManyQuestionsGoInDatagramsOfSixtyFour) {
    fake::FakeKernel kernel;
    fake::ExchangeScript& script = kernel.scriptExchange();
    for (std::uint32_t i = 0; i < 64; ++i)
        script.reply(fake::nsidAnswer(static_cast<std::int32_t>(i), i));
    // The count starts again at 0 because these six answer the second datagram, while the numbers
    // continue from 64.
    for (std::uint32_t i = 0; i < 6; ++i)
        script.reply(fake::nsidAnswer(static_cast<std::int32_t>(64 + i), i));
    std::vector<int> fds(70);
    for (std::size_t i = 0; i < fds.size(); ++i)
        fds[i] = static_cast<int>(100 + i);
    const std::vector<NsidAnswer> answers = askTogether(kernel, fds);
    ASSERT_EQ(answers.size(), 70U);
    // Answer 64 must be 64; a reply matched to the wrong datagram would show up as 0 here.
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i].nsid, static_cast<std::int32_t>(i)) << i;
    ASSERT_EQ(kernel.exchanges().size(), 1U);
    ASSERT_EQ(kernel.exchanges()[0].sent.size(), 2U);
    EXPECT_EQ(questionsIn(kernel.exchanges()[0].sent[0]).size(), 64U);
    EXPECT_EQ(questionsIn(kernel.exchanges()[0].sent[1]).size(), 6U);
    EXPECT_TRUE(kernel.allClosed());
}

// After a failed one the answers still queued are not trusted: the socket
// goes, and the questions after it are asked again one at a time, on a new
// socket.
TEST(ExchangeSessionTest, QuestionsAfterAFailedOneAreAskedAgainAlone) {
    fake::FakeKernel kernel;
    // Descriptor 5 is answered and 6 is refused. Nothing is scripted here for 7 and 9, which were
    // in the same datagram.
    kernel.scriptExchange().reply(fake::nsidAnswer(3, 0)).reply([](Addressing to) {
        return fake::errorMessage({.sequence = to.sequence + 1, .portId = to.portId}, -EINVAL);
    });
    // Neither reply has an offset, since each one answers the only question in its datagram.
    kernel.scriptExchange().reply(fake::nsidAnswer(4)).reply(fake::nsidAnswer(8));
    const int fds[] = {5, 6, 7, 9};
    const std::vector<NsidAnswer> answers = askTogether(kernel, fds);
    ASSERT_EQ(answers.size(), 4U);
    EXPECT_EQ(answers[0].nsid, 3);
    EXPECT_EQ(answers[1].error, systemError(EINVAL));
    EXPECT_EQ(answers[2].nsid, 4);
    EXPECT_EQ(answers[3].nsid, 8);
    ASSERT_EQ(kernel.exchanges().size(), 2U);
    EXPECT_EQ(kernel.exchanges()[0].closes, 1);
    // The failed socket has to be closed before its replacement is opened, so the session does not
    // hold two at once.
    EXPECT_EQ(kernel.exchanges()[1].othersOpen, 0U);
    ASSERT_EQ(kernel.exchanges()[1].sent.size(), 2U);
    EXPECT_EQ(questionsIn(kernel.exchanges()[1].sent[0]).size(), 1U);
    EXPECT_EQ(namespaceFdOf(kernel.exchanges()[1].sent[0]), 7);
    EXPECT_EQ(namespaceFdOf(kernel.exchanges()[1].sent[1]), 9);
    // Compares with the number that descriptor 9 had in the first datagram: the repeated questions
    // take fresh numbers instead of reusing old ones.
    EXPECT_GT(fake::sequenceOf(kernel.exchanges()[1].sent.at(0)),
              questionsIn(kernel.exchanges()[0].sent.at(0)).back().second);
    EXPECT_TRUE(kernel.allClosed());
    EXPECT_TRUE(kernel.faults().empty());
}

TEST(ExchangeSessionTest, QuestionSentTogetherWithALongAnswerIsAskedAgainAlone) {
    const auto longAnswer = [](std::uint32_t nth) {
        // `nth` is captured by value because the inner lambda is called after the outer one has
        // returned.
        return [nth](Addressing to) {
            fake::MessageBuilder message(RTM_NEWNSID, 0,
                                         {.sequence = to.sequence + nth, .portId = to.portId});
            message.payload(Bytes{0, 0, 0, 0}).attribute(NETNSA_NSID, fake::u32Value(11));
            // An attribute's length field has 16 bits, so one attribute cannot be this long. Three
            // of 30004 bytes with their headers bring the message to 90040 bytes.
            for (int i = 0; i < 3; ++i)
                message.attribute(NETNSA_PID, Bytes(30000, 0));
            return message.finish();
        };
    };
    fake::FakeKernel kernel;
    kernel.scriptExchange().reply(fake::nsidAnswer(2, 0)).reply(longAnswer(1));
    // Descriptor 6 needs two more exchanges: asked alone its answer is still too long, and the
    // next attempt brings a larger buffer. Descriptor 7 then gets the fourth.
    kernel.scriptExchange().reply(longAnswer(0));
    kernel.scriptExchange().reply(longAnswer(0));
    kernel.scriptExchange().reply(fake::nsidAnswer(6));
    const int fds[] = {5, 6, 7};
    const std::vector<NsidAnswer> answers = askTogether(kernel, fds);
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_EQ(answers[0].nsid, 2);
    EXPECT_EQ(answers[1].nsid, 11);
    EXPECT_EQ(answers[2].nsid, 6);
    ASSERT_EQ(kernel.exchanges().size(), 4U);
    EXPECT_EQ(namespaceFdOf(kernel.exchanges()[1].sent.at(0)), 6);
    EXPECT_GT(kernel.exchanges()[2].receiveBuffers.at(0).second, receiveBufferSize);
    EXPECT_EQ(namespaceFdOf(kernel.exchanges()[3].sent.at(0)), 7);
    EXPECT_TRUE(kernel.allClosed());
    EXPECT_TRUE(kernel.faults().empty());
}

}  // namespace
}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
#include "rtnetlink/exchange.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rtnetlink/link_dump.h"
#include "support/fake_kernel.h"
#include "support/printers.h"
#include "support/scripted_report.h"

namespace linkreport::rtnetlink {
namespace {

namespace fake = linkreport::testing;
using fake::Addressing;
using fake::Bytes;
using fake::ExchangeScript;
using fake::MessageBuilder;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Fixed, so that the failure table can spell out texts such as "Wrong Seq nr 101, expected 100".
constexpr std::uint32_t requestSequence = 100;

// A link message whose payload is recognisable by its index alone.
Bytes link(Addressing to, std::int32_t index, std::uint16_t flags = NLM_F_MULTI) {
    // With the default flag the exchange reads on after this message. Passing 0 makes it the last
    // one, because a message of the expected type without NLM_F_MULTI ends the exchange.
    return fake::linkMessage(to, {.index = index, .name = "if" + std::to_string(index)}, flags);
}

// The empty addressing does no harm: it goes into the message header, which is not part of the
// payload.
Bytes linkPayload(std::int32_t index) {
    return fake::payloadOf(link({}, index));
}

// Takes the addressing alone, so it can be handed to reply() by name; fake::doneMessage also
// accepts a code and flags.
Bytes done(Addressing to) {
    return fake::doneMessage(to);
}

// The same addressing with another port id.
Addressing foreign(Addressing to) {
    // The sequence number stays right on purpose. It is checked before the port id, so a wrong one
    // would fail the exchange instead of having the message skipped.
    return {to.sequence, to.portId + 1};
}

// What an exchange handed over: a copy of each payload of its last run, and
// its outcome.
struct Collected {
    std::vector<Bytes> payloads;
    // Holds std::nullopt when the exchange ended without an error.
    MaybeError error;
};

class CollectingSink final : public PayloadSink {
public:
    // An exchange that meets a datagram longer than its buffer starts over, and the payloads of
    // the abandoned run must go. Otherwise LongDatagramReadWholeByTheNextRun would collect link 1
    // twice.
    void startRun() override { payloads.clear(); }
    void takePayload(std::span<const std::uint8_t> payload) override {
        // Copied, because the span is not kept valid for later: the next datagram is received into
        // the same buffer.
        payloads.emplace_back(payload.begin(), payload.end());
    }

    std::vector<Bytes> payloads;
};

// The request is taken by reference because the exchange advances its sequence number with each
// further run, and ExchangeRerunTest reads the number it was left with.
Collected collect(RequestMessage& request, std::uint16_t expectedType, SocketCalls& calls) {
    CollectingSink sink;
    // Must come before the payloads are moved out, since this call fills the sink. Payloads taken
    // before a failure are returned along with the error.
    MaybeError error = exchange(request, NETLINK_ROUTE, expectedType, sink, calls);
    return {std::move(sink.payloads), std::move(error)};
}

using Script = std::function<void(ExchangeScript&)>;

// GoogleTest builds a new fixture for each test, so scripts, records and the fake clock start
// afresh.
class ExchangeTest : public ::testing::Test {
protected:
    Collected run(const Script& script, std::uint16_t expectedType = RTM_NEWLINK) {
        // The script has to be in place before the exchange starts; the fake refuses an exchange
        // that has none with ECONNREFUSED.
        script(kernel.scriptExchange());
        RequestMessage request = newRequest(RTM_GETLINK, NLM_F_DUMP);
        // Replaces the number chosen by newRequest, so that replies and error texts are
        // predictable.
        request.sequence = requestSequence;
        return collect(request, expectedType, kernel);
    }

    // Called after successes and failures alike, as no way out of an exchange may leave its socket
    // open.
    void expectClosedCleanly() {
        EXPECT_TRUE(kernel.allClosed());
        // The streamed part is evaluated only when the expectation fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(kernel.faults().empty()) << kernel.faults().front();
    }

    fake::FakeKernel kernel;
};

// ---- Failures: every one closes the socket.

struct FailureCase {
    std::string name;
    Script script;
    // Not a MaybeError, since each row of this table has to fail.
    QueryError error;
};

// Test listings name the case, not its bytes.
void PrintTo(const FailureCase& row, std::ostream* out) {
    *out << row.name;
}

class ExchangeFailureTest : public ExchangeTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExchangeFailureTest, FailsAndClosesTheSocket) {
    const Collected result = run(GetParam().script);
    EXPECT_EQ(result.error, GetParam().error);
    expectClosedCleanly();
}

// The port id stays right, so the sequence number is the one thing wrong with this message.
Bytes withSequence(std::uint32_t sequence, Addressing to) {
    return fake::doneMessage({sequence, to.portId});
}

const std::vector<FailureCase> failureCases = {
    {"SocketFails", [](auto& s) { s.failSocket(EMFILE); }, systemError(EMFILE)},
    {"SendFails", [](auto& s) { s.failSend(ENOBUFS); }, systemError(ENOBUFS)},
    {"SendInterruptedBySignal", [](auto& s) { s.failSend(EINTR); }, systemError(EINTR)},
    {"SendDeadlinePasses", [](auto& s) { s.stallSend(61s); }, systemError(EAGAIN)},
    {"SocketNameFails", [](auto& s) { s.failSocketName(ENOBUFS); }, systemError(ENOBUFS)},
    {"SocketNameNotNetlink", [](auto& s) { s.socketNameFamily(AF_INET); },
     ownError("Wrong socket type")},
    {"ReceiveFails", [](auto& s) { s.failReceive(ENOBUFS); }, systemError(ENOBUFS)},
    {"ReceiveDeadlinePasses", [](auto&) {}, systemError(EAGAIN)},
    {"SenderNotNetlink",
     [](auto& s) { s.reply(done, fake::Sender{.portId = 0, .family = AF_UNIX}); },
     ownError("Error converting to netlink sockaddr")},
    {"ShortResponse", [](auto& s) { s.reply(Bytes(15, 0)); },
     ownError("Got short response from netlink")},
    {"EmptyDatagram", [](auto& s) { s.reply(Bytes{}); },
     ownError("Got short response from netlink")},
    {"MessageLengthBelowHeader",
     [](auto& s) {
         s.reply([](Addressing to) {
             return MessageBuilder(NLMSG_DONE, 0, to).declaredLength(15).finish();
         });
     },
     systemError(EINVAL)},
    {"MessageLengthPastDatagram",
     [](auto& s) {
         s.reply([](Addressing to) {
             return fake::datagram(
                 {link(to, 1), MessageBuilder(NLMSG_DONE, 0, to).declaredLength(24).finish()});
         });
     },
     systemError(EINVAL)},
    {"SenderPortNotKernel", [](auto& s) { s.reply(done, fake::Sender{.portId = 7}); },
     ownError("Wrong sender portid 7, expected 0")},
    {"SenderPortPrintedUnsigned",
     [](auto& s) { s.reply(done, fake::Sender{.portId = 0x80000001}); },
     ownError("Wrong sender portid 2147483649, expected 0")},
    {"WrongSequence",
     [](auto& s) {
         s.reply([](Addressing to) {
             return fake::datagram({link(to, 1), withSequence(to.sequence + 1, to)});
         });
     },
     ownError("Wrong Seq nr 101, expected 100")},
    {"WrongSequenceBeforeWrongPort",
     [](auto& s) {
         s.reply([](Addressing to) { return fake::doneMessage({0xFFFFFFFF, to.portId + 1}); });
     },
     ownError("Wrong Seq nr 4294967295, expected 100")},
    {"ErrorFirst",
     [](auto& s) { s.reply([](Addressing to) { return fake::errorMessage(to, -22); }); },
     systemError(EINVAL)},
    {"ErrorAfterPayloads",
     [](auto& s) {
         s.reply([](Addressing to) {
              return fake::datagram({link(to, 1), link(to, 2)});
          }).reply([](Addressing to) { return fake::errorMessage(to, -ENOBUFS); });
     },
     systemError(ENOBUFS)},
    {"DoneWithCode",
     [](auto& s) {
         s.reply([](Addressing to) {
             return fake::datagram({link(to, 1), fake::doneMessage(to, -EBUSY)});
         });
     },
     systemError(EBUSY)},
    {"ErrorAfterInterruptedMark",
     [](auto& s) {
         s.reply([](Addressing to) {
             return fake::datagram(
                 {link(to, 1, NLM_F_MULTI | NLM_F_DUMP_INTR), fake::errorMessage(to, -EBUSY)});
         });
     },
     systemError(EBUSY)},
    {"ErrorCodeCutShort",
     [](auto& s) {
         s.reply([](Addressing to) {
             return MessageBuilder(NLMSG_ERROR, 0, to).payload(Bytes{0xEA, 0xFF}).finish();
         });
     },
     systemError(EINVAL)},
    {"DoneCodeCutShort",
     [](auto& s) {
         s.reply([](Addressing to) {
             return MessageBuilder(NLMSG_DONE, NLM_F_MULTI, to).payload(Bytes{0}).finish();
         });
     },
     systemError(EINVAL)},
};

INSTANTIATE_TEST_SUITE_P(Table, ExchangeFailureTest, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return info.param.name; });

// ---- Dumps that end: which payloads are taken, and whether the dump was
// interrupted.

struct DumpCase {
    std::string name;
    Script script;
    std::vector<Bytes> payloads;
    // Sets the expected error to interruptedDumpError(). The payloads are still expected in full.
    bool interrupted = false;
};

// Test listings name the case, not its bytes.
void PrintTo(const DumpCase& row, std::ostream* out) {
    *out << row.name;
}

class ExchangeDumpTest : public ExchangeTest, public ::testing::WithParamInterface<DumpCase> {};

// An interrupted dump hands over its payloads and reports the interruption beside them, so both
// are compared in each row.
TEST_P(ExchangeDumpTest, TakesTheExpectedPayloads) {
    const Collected result = run(GetParam().script);
    EXPECT_EQ(result.payloads, GetParam().payloads);
    // The explicit MaybeError gives the conditional a type to which std::nullopt can convert.
    EXPECT_EQ(result.error,
              GetParam().interrupted ? MaybeError(interruptedDumpError()) : std::nullopt);
    expectClosedCleanly();
}

// The builder is captured by value, because the script runs long after this function has returned.
Script oneDatagram(std::function<Bytes(Addressing)> build) {
    return [build](ExchangeScript& s) { s.reply(build); };
}

// A payload that fills the receive buffer exactly, together with its header
// and an NLMSG_DONE.
const Bytes fillingPayload(receiveBufferSize - 32, 0x5A);

const std::vector<DumpCase> dumpCases = {
    {"DoneWithZeroCode",
     oneDatagram([](Addressing to) {
         // A code of zero means success and has to give the same result as the next row, where the
         // code is absent.
         return fake::datagram({link(to, 1), link(to, 2), fake::doneMessage(to, 0)});
     }),
     {linkPayload(1), linkPayload(2)}},
    {"DoneWithoutPayload",
     oneDatagram([](Addressing to) {
         return fake::datagram({link(to, 1), link(to, 2), fake::doneMessage(to)});
     }),
     {linkPayload(1), linkPayload(2)}},
    {"OnlyDone", oneDatagram(done), {}},
    {"AcknowledgementEnds",
     oneDatagram([](Addressing to) {
         return fake::datagram({link(to, 1), fake::errorMessage(to, 0)});
     }),
     {linkPayload(1)}},
    {"SeveralDatagrams",
     [](ExchangeScript& s) {
         s.reply([](Addressing to) { return link(to, 1); })
             .reply([](Addressing to) {
                 return fake::datagram({link(to, 2), link(to, 3)});
             })
             .reply(done);
     },
     {linkPayload(1), linkPayload(2), linkPayload(3)}},
    // Nothing else is scripted: reading on would time out.
    {"ReplyWithoutMultiEnds",
     oneDatagram([](Addressing to) { return link(to, 1, 0); }),
     {linkPayload(1)}},
    {"ReplyWithoutMultiIgnoresTheRest",
     oneDatagram([](Addressing to) {
         return fake::datagram({link(to, 1, 0), link(to, 2), withSequence(0, to)});
     }),
     {linkPayload(1)}},
    {"MessagesBehindDoneIgnored",
     oneDatagram([](Addressing to) {
         return fake::datagram(
             {link(to, 1), fake::doneMessage(to), withSequence(7, to), link(to, 2)});
     }),
     {linkPayload(1)}},
    {"OtherTypesSkippedDespiteNoMulti",
     oneDatagram([](Addressing to) {
         return fake::datagram({MessageBuilder(NLMSG_NOOP, 0, to).finish(),
                                fake::addressMessage(to, {.index = 1}, 0), link(to, 1),
                                fake::doneMessage(to)});
     }),
     {linkPayload(1)}},
    {"ForeignPortSkipped",
     oneDatagram([](Addressing to) {
         return fake::datagram({link(foreign(to), 1, 0), fake::doneMessage(foreign(to)),
                                fake::errorMessage(foreign(to), -EBUSY), link(to, 2),
                                fake::doneMessage(to)});
     }),
     {linkPayload(2)}},
    // Port id 0 is what the socket's name says before the send binds it.
    {"UnboundPortSkipped",
     oneDatagram([](Addressing to) {
         const Addressing unbound{to.sequence, 0};
         return fake::datagram(
             {link(unbound, 1, 0), fake::doneMessage(unbound), link(to, 2), fake::doneMessage(to)});
     }),
     {linkPayload(2)}},
    {"InterruptedOnAMessage",
     oneDatagram([](Addressing to) {
         return fake::datagram(
             {link(to, 1, NLM_F_MULTI | NLM_F_DUMP_INTR), link(to, 2), fake::doneMessage(to)});
     }),
     {linkPayload(1), linkPayload(2)},
     true},
    {"InterruptedOnDone",
     oneDatagram([](Addressing to) {
         return fake::datagram(
             {link(to, 1), link(to, 2),
              fake::doneMessage(to, std::nullopt, NLM_F_MULTI | NLM_F_DUMP_INTR)});
     }),
     {linkPayload(1), linkPayload(2)},
     true},
    {"InterruptedOnASkippedType",
     oneDatagram([](Addressing to) {
         return fake::datagram({MessageBuilder(NLMSG_NOOP, NLM_F_DUMP_INTR, to).finish(),
                                link(to, 1), fake::doneMessage(to)});
     }),
     {linkPayload(1)},
     true},
    {"InterruptMarkOfForeignPortIgnored",
     oneDatagram([](Addressing to) {
         return fake::datagram({link(foreign(to), 1, NLM_F_MULTI | NLM_F_DUMP_INTR), link(to, 2),
                                fake::doneMessage(to)});
     }),
     {linkPayload(2)}},
    {"LastMessageWithoutAlignmentBytes",
     oneDatagram([](Addressing to) {
         Bytes message = MessageBuilder(RTM_NEWLINK, 0, to).payload(Bytes(17, 0x11)).finish();
         message.resize(16 + 17);
         return message;
     }),
     {Bytes(17, 0x11)}},
    // Stepping by the first message's nlmsg_len instead of its aligned
    // length would read the second message's header three bytes early.
    {"FirstMessageOfUnalignedLength",
     oneDatagram([](Addressing to) {
         return fake::datagram(
             {MessageBuilder(RTM_NEWLINK, NLM_F_MULTI, to).payload(Bytes(17, 0x11)).finish(),
              link(to, 2), fake::doneMessage(to)});
     }),
     {Bytes(17, 0x11), linkPayload(2)}},
    // Fits exactly: read in one receive, with no further run.
    {"DatagramFillingTheBuffer",
     oneDatagram([](Addressing to) {
         return fake::datagram(
             {MessageBuilder(RTM_NEWLINK, NLM_F_MULTI, to).payload(fillingPayload).finish(),
              fake::doneMessage(to)});
     }),
     {fillingPayload}},
};

INSTANTIATE_TEST_SUITE_P(Table, ExchangeDumpTest, ::testing::ValuesIn(dumpCases),
                         [](const auto& info) { return info.param.name; });

// ---- Datagrams longer than the buffer: each loses its rest, and the
// exchange runs again from the start with a buffer that fits it.

// An RTM_NEWLINK of `length` bytes (a multiple of 4, at least 32).
Bytes longLink(Addressing to, std::int32_t index, std::size_t length) {
    // The 32 bytes taken off the filler are the netlink header and the link header, 16 bytes each.
    // A length of 70000 thus gets 69968 bytes of filler, and being a multiple of 4 it needs no
    // padding.
    return MessageBuilder(RTM_NEWLINK, NLM_F_MULTI, to)
        .payload(fake::LinkHeader{.index = index})
        .payload(Bytes(length - 32, 0x33))
        .finish();
}

Bytes longLinkPayload(std::int32_t index, std::size_t length) {
    return fake::payloadOf(longLink({}, index, length));
}

// One call of exchange() may use up several runs, each with its own socket and sequence number. A
// row scripts them all in advance.
struct RerunCase {
    std::string name;
    // One script for each run of the exchange, in order.
    std::vector<Script> runs;
    // The payloads of the last run alone, since starting a run clears the sink.
    std::vector<Bytes> payloads;
    MaybeError error;
    // The buffer size of each run that received.
    std::vector<std::size_t> bufferSizes;
};

// Test listings name the case, not its bytes.
void PrintTo(const RerunCase& row, std::ostream* out) {
    *out << row.name;
}

class ExchangeRerunTest : public ExchangeTest, public ::testing::WithParamInterface<RerunCase> {};

TEST_P(ExchangeRerunTest, ReadsEveryDatagramWhole) {
    const RerunCase& row = GetParam();
    // All runs are queued first, because the repeats happen inside the single exchange() call
    // below and leave no chance to script them one by one.
    for (const Script& script : row.runs)
        script(kernel.scriptExchange());
    RequestMessage request = newRequest(RTM_GETLINK, NLM_F_DUMP);
    // Saved before the exchange, which changes the number in the request itself.
    const std::uint32_t firstSequence = request.sequence;
    const Collected result = collect(request, RTM_NEWLINK, kernel);

    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.payloads, row.payloads);
    // An assertion, because the loop below indexes the exchanges by run.
    ASSERT_EQ(kernel.exchanges().size(), row.runs.size());
    // A run beyond the scripted ones would be refused by the fake and counted here.
    EXPECT_EQ(kernel.unscriptedExchanges(), 0U);
    // Each run sends the same request under the next sequence number, and
    // the caller's request is left with the last one.
    std::vector<std::size_t> bufferSizes;
    for (std::size_t run = 0; run < row.runs.size(); ++run) {
        // Built anew and given the expected number, so that the encoded bytes can be compared
        // whole: nothing but the sequence number may differ between runs.
        RequestMessage same = newRequest(RTM_GETLINK, NLM_F_DUMP);
        same.sequence = firstSequence + static_cast<std::uint32_t>(run);
        const auto& record = kernel.exchanges()[run];
        // The socket of an abandoned run still has the rest of its dump queued, so it has to be
        // closed before the next one opens.
        EXPECT_EQ(record.othersOpen, 0U) << "run " << run << " opened before the last closed";
        // A run whose socket could not be opened sends nothing, as in FailureOfTheNextRunReturned.
        if (!record.sent.empty()) {
            const auto encoded = encodeRequest(same);
            EXPECT_EQ(record.sent, std::vector<Bytes>{Bytes(encoded.begin(), encoded.end())});
        }
        // The buffer grows between runs and not within one, so a run is described by its first
        // size.
        for (const auto& buffer : record.receiveBuffers)
            EXPECT_EQ(buffer.second, record.receiveBuffers[0].second);
        // A run that failed before receiving adds no entry. FailureOfTheNextRunReturned therefore
        // has two runs but lists one size.
        if (!record.receiveBuffers.empty()) bufferSizes.push_back(record.receiveBuffers[0].second);
    }
    // With two runs the request is left at firstSequence + 1, with three at firstSequence + 2.
    EXPECT_EQ(request.sequence, firstSequence + row.runs.size() - 1);
    EXPECT_EQ(bufferSizes, row.bufferSizes);
    expectClosedCleanly();
}

// Each builder becomes a datagram of its own. The list is captured by value, as the script
// outlives this call.
Script replies(std::vector<std::function<Bytes(Addressing)>> datagrams) {
    return [datagrams](ExchangeScript& s) {
        for (const auto& build : datagrams)
            s.reply(build);
    };
}

// Fits the first buffer, so an abandoned run has already taken this payload when the long datagram
// stops it.
Bytes first(Addressing to) {
    return link(to, 1);
}

// 70,016 bytes: too long for the first buffer.
Bytes longThenDone(Addressing to) {
    // 70,000 bytes of link and a 16-byte done message.
    return fake::datagram({longLink(to, 2, 70000), fake::doneMessage(to)});
}

// The next run's buffer has exactly the length of the datagram that did not fit, so 70016 follows
// receiveBufferSize. An interrupted mark seen in an abandoned run is dropped with it. A long
// datagram from another sender fails at once: its sender is checked before its length can cause a
// new run.
const std::vector<RerunCase> rerunCases = {
    {"LongDatagramReadWholeByTheNextRun",
     {replies({first, longThenDone}), replies({first, longThenDone})},
     {linkPayload(1), longLinkPayload(2, 70000)},
     std::nullopt,
     {receiveBufferSize, 70016}},
    // The second run's buffer fits the first long datagram but not a
    // longer one behind it.
    {"ResizedTwiceInOneDump",
     {replies({[](Addressing to) { return longLink(to, 2, 70000); }}),
      replies({[](Addressing to) { return longLink(to, 2, 70000); },
               [](Addressing to) {
                   // 90,016 bytes do not fit the 70,000-byte buffer of this second run, so a third
                   // is needed.
                   return fake::datagram({longLink(to, 3, 90000), fake::doneMessage(to)});
               }}),
      replies({[](Addressing to) { return longLink(to, 2, 70000); },
               [](Addressing to) {
                   // The third run reads both datagrams whole in its buffer of 90,016 bytes.
                   return fake::datagram({longLink(to, 3, 90000), fake::doneMessage(to)});
               }})},
     {longLinkPayload(2, 70000), longLinkPayload(3, 90000)},
     std::nullopt,
     {receiveBufferSize, 70000, 90016}},
    {"InterruptedMarkOfALostRunForgotten",
     {replies(
          {[](Addressing to) { return link(to, 1, NLM_F_MULTI | NLM_F_DUMP_INTR); }, longThenDone}),
      replies({first, longThenDone})},
     {linkPayload(1), longLinkPayload(2, 70000)},
     std::nullopt,
     {receiveBufferSize, 70016}},
    {"MalformedMessageInALongDatagramStillFails",
     {replies({longThenDone}), replies({[](Addressing to) {
          // As long as the datagram of the first run, so it fits the new buffer. Its last message
          // declares 24 bytes where 16 are left, which the second run has to refuse rather than
          // try again.
          return fake::datagram({longLink(to, 2, 70000),
                                 MessageBuilder(NLMSG_DONE, 0, to).declaredLength(24).finish()});
      }})},
     {},
     systemError(EINVAL),
     {receiveBufferSize, 70016}},
    {"FailureOfTheNextRunReturned",
     {replies({longThenDone}), [](ExchangeScript& s) { s.failSocket(EMFILE); }},
     {},
     systemError(EMFILE),
     {receiveBufferSize}},
    // Only the kernel's datagrams are worth asking for again.
    {"LongDatagramFromAnotherSenderFails",
     {[](ExchangeScript& s) { s.reply(longThenDone, fake::Sender{.portId = 7}); }},
     {},
     ownError("Wrong sender portid 7, expected 0"),
     {receiveBufferSize}},
};

INSTANTIATE_TEST_SUITE_P(Table, ExchangeRerunTest, ::testing::ValuesIn(rerunCases),
                         [](const auto& info) { return info.param.name; });

// ---- Deadlines, on the fake clock.

struct Wait {
    short events;
    // The time left until the deadline of the step, not its full allowance: 40s when a wait
    // resumes after 20s.
    nanoseconds timeout;
    friend bool operator==(const Wait&, const Wait&) = default;
};

// Prints whole seconds, rounded towards zero, whereas == compares nanoseconds. Two waits that
// print alike can still differ.
void PrintTo(const Wait& wait, std::ostream* out) {
    *out << (wait.events == POLLOUT ? "POLLOUT " : "POLLIN ")
         << std::chrono::duration_cast<std::chrono::seconds>(wait.timeout).count() << 's';
}

struct DeadlineCase {
    std::string name;
    Script script;
    MaybeError error;
    // Fake time from the start of the exchange to its end.
    nanoseconds elapsed;
    // In the order in which they were begun, including those that a signal cut short.
    std::vector<Wait> waits;
};

// Test listings name the case, not its bytes.
void PrintTo(const DeadlineCase& row, std::ostream* out) {
    *out << row.name;
}

class ExchangeDeadlineTest : public ExchangeTest,
                             public ::testing::WithParamInterface<DeadlineCase> {};

// The fake clock moves by scripted amounts, so times can be compared exactly and a deadline of 60s
// costs no real time.
TEST_P(ExchangeDeadlineTest, BoundsEachStepFromItsOwnStart) {
    const DeadlineCase& row = GetParam();
    const Collected result = run(row.script);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(kernel.elapsed(), row.elapsed);
    std::vector<Wait> waits;
    for (const auto& wait : kernel.waits())
        waits.push_back({wait.events, wait.timeout});
    EXPECT_EQ(waits, row.waits);
    expectClosedCleanly();
}

// A step waits only after its call would have blocked, which is why SilentKernel shows no POLLOUT
// and a ready reply no POLLIN. The deadline is inclusive: a reply at 60s counts, while one at 61s
// fails with the clock at 60s. A signal does not restart it, so after 20s a receive goes on with
// 40s. A slow send does not shorten the receive: 50s and 60s make 110s.
const std::vector<DeadlineCase> deadlineCases = {
    {"SilentKernel", [](auto&) {}, systemError(EAGAIN), 60s, {{POLLIN, 60s}}},
    {"ReplyJustInTime",
     [](auto& s) { s.stallReceive(60s).reply(done); },
     std::nullopt,
     60s,
     {{POLLIN, 60s}}},
    {"ReplyTooLate",
     [](auto& s) { s.stallReceive(61s).reply(done); },
     systemError(EAGAIN),
     60s,
     {{POLLIN, 60s}}},
    {"EachReceiveHasItsOwnDeadline",
     [](auto& s) {
         // The two waits last 100s together, more than one deadline allows, and still succeed
         // because each receive starts its own 60s.
         s.stallReceive(50s)
             .reply([](Addressing to) { return link(to, 1); })
             .stallReceive(50s)
             .reply(done);
     },
     std::nullopt,
     100s,
     {{POLLIN, 60s}, {POLLIN, 60s}}},
    {"ReceiveAfterASlowSend",
     [](auto& s) { s.stallSend(50s); },
     systemError(EAGAIN),
     110s,
     {{POLLOUT, 60s}, {POLLIN, 60s}}},
    {"SendTooSlow", [](auto& s) { s.stallSend(61s); }, systemError(EAGAIN), 60s, {{POLLOUT, 60s}}},
    {"InterruptedReceiveWaitResumes",
     [](auto& s) { s.interruptReceiveWait(20s).reply(done); },
     std::nullopt,
     20s,
     {{POLLIN, 60s}, {POLLIN, 40s}}},
    {"InterruptedReceiveWaitKeepsItsDeadline",
     [](auto& s) { s.interruptReceiveWait(20s); },
     systemError(EAGAIN),
     60s,
     {{POLLIN, 60s}, {POLLIN, 40s}}},
    {"InterruptedSendWaitResumes",
     [](auto& s) { s.interruptSendWait(10s).reply(done); },
     std::nullopt,
     10s,
     {{POLLOUT, 60s}, {POLLOUT, 50s}}},
};

INSTANTIATE_TEST_SUITE_P(Table, ExchangeDeadlineTest, ::testing::ValuesIn(deadlineCases),
                         [](const auto& info) { return info.param.name; });

// ---- The socket and the buffers.

TEST_F(ExchangeTest, SendsTheEncodedRequestToTheKernelFromASocketSetUpWhenOpened) {
    const Collected result = run([](auto& s) { s.reply(done); });
    ASSERT_FALSE(result.error);

    RequestMessage same = newRequest(RTM_GETLINK, NLM_F_DUMP);
    same.sequence = requestSequence;
    const auto& record = kernel.exchanges().at(0);
    EXPECT_EQ(record.domain, AF_NETLINK);
    // Non-blocking from the start, and bound by the kernel on the send.
    EXPECT_EQ(record.type, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_EQ(record.protocol, NETLINK_ROUTE);
    ASSERT_TRUE(record.destination);
    EXPECT_EQ(record.destination->nl_family, AF_NETLINK);
    EXPECT_EQ(record.destination->nl_pid, 0U);
    EXPECT_EQ(record.destination->nl_groups, 0U);
    const auto encoded = encodeRequest(same);
    EXPECT_EQ(record.sent, std::vector<Bytes>{Bytes(encoded.begin(), encoded.end())});
    expectClosedCleanly();
}

TEST_F(ExchangeTest, ReceivesEveryDatagramIntoOneBuffer) {
    // The result is dropped, as this test is about the recorded receive calls.
    run([](auto& s) {
        s.reply([](Addressing to) { return link(to, 1); })
            .reply([](Addressing to) { return link(to, 2); })
            .reply(done);
    });
    const auto& buffers = kernel.exchanges().at(0).receiveBuffers;
    ASSERT_EQ(buffers.size(), 3U);
    for (const auto& buffer : buffers) {
        // first identifies the buffer and second is its size. The same address in all three
        // receives means that no new buffer was made between datagrams.
        EXPECT_EQ(buffer.first, buffers[0].first);
        EXPECT_EQ(buffer.second, receiveBufferSize);
    }
    // The whole length of every datagram comes back, so one that did not
    // fit is noticed by the receive itself.
    EXPECT_EQ(kernel.exchanges().at(0).receiveFlags,
              (std::vector<int>{MSG_TRUNC, MSG_TRUNC, MSG_TRUNC}));
}

// Guards the fake itself: a test that runs one exchange too many gets an immediate error instead
// of a wait for the deadline.
TEST_F(ExchangeTest, UnscriptedExchangeIsRefusedAtOnce) {
    RequestMessage request = newRequest(RTM_GETLINK, NLM_F_DUMP);
    const Collected result = collect(request, RTM_NEWLINK, kernel);
    EXPECT_EQ(result.error, systemError(ECONNREFUSED));
    EXPECT_EQ(kernel.unscriptedExchanges(), 1U);
    // No fake time passes, so this refusal cannot be confused with an expired deadline.
    EXPECT_EQ(kernel.elapsed(), 0s);
    expectClosedCleanly();
}

// ---- Requests one after the other on the socket of a session.

std::vector<fake::LinkFields> links(std::int32_t count) {
    // Indexes run from 1 to count, so the number of links in a reply tells which script answered.
    std::vector<fake::LinkFields> fields;
    for (std::int32_t index = 1; index <= count; ++index)
        fields.push_back({.index = index, .name = "if" + std::to_string(index)});
    return fields;
}

TEST(ExchangeSessionTest, RequestsShareOneSocketClosedWithTheSession) {
    fake::FakeKernel kernel;
    scriptLinks(scriptLinks(scriptLinks(kernel.scriptExchange(), links(1)), links(2)), links(3));
    {
        ExchangeSession session(NETLINK_ROUTE, kernel);
        EXPECT_TRUE(kernel.exchanges().empty()) << "a socket opened before the first request";
        for (std::size_t count = 1; count <= 3; ++count)
            EXPECT_EQ(listLinks(session).links.size(), count);
        EXPECT_FALSE(kernel.allClosed());
    }
    ASSERT_EQ(kernel.exchanges().size(), 1U);
    // The port id is asked once, after the first send has bound the socket.
    EXPECT_EQ(kernel.exchanges()[0].socketNameCalls, 1);
    const auto& sent = kernel.exchanges()[0].sent;
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(fake::sequenceOf(sent[1]), fake::sequenceOf(sent[0]) + 1);
    EXPECT_EQ(fake::sequenceOf(sent[2]), fake::sequenceOf(sent[1]) + 1);
    EXPECT_TRUE(kernel.allClosed());
    EXPECT_TRUE(kernel.faults().empty());
}

// Whatever a failed request leaves on its socket (a late reply, the rest of
// a dump) must not answer the next one.
TEST(ExchangeSessionTest, FailedRequestClosesItsSocketAndTheNextOpensAnother) {
    fake::FakeKernel kernel;
    // The first request gets one link and the second fails to receive. The five links stay queued
    // on that socket, where a third request reusing it would find them.
    scriptLinks(scriptLinks(kernel.scriptExchange(), links(1)).failReceive(ENOBUFS), links(5));
    scriptLinks(kernel.scriptExchange(), links(2));
    ExchangeSession session(NETLINK_ROUTE, kernel);
    EXPECT_EQ(listLinks(session).links.size(), 1U);
    EXPECT_EQ(listLinks(session).error, systemError(ENOBUFS));
    // Two links come from the second script; five would mean that the leftovers of the failed
    // request had answered.
    EXPECT_EQ(listLinks(session).links.size(), 2U);
    ASSERT_EQ(kernel.exchanges().size(), 2U);
    // Closed once at the failure, and not a second time when the session moves on.
    EXPECT_EQ(kernel.exchanges()[0].closes, 1);
    EXPECT_EQ(kernel.exchanges()[1].othersOpen, 0U);
    // The new socket carries the third request alone; the failed one is not sent again.
    EXPECT_EQ(kernel.exchanges()[1].sent.size(), 1U);
    EXPECT_TRUE(kernel.faults().empty());
}

// 1500 links in one datagram are longer than the standard buffer.
TEST(ExchangeSessionTest, ReplyLongerThanTheBufferIsReadWholeOnASocketOfItsOwn) {
    fake::FakeKernel kernel;
    // The second request starts on the shared socket, where its reply turns out too long for the
    // buffer.
    scriptLinks(scriptLinks(kernel.scriptExchange(), links(1)), links(1500));
    // The repeat of the second request, on a new socket with a larger buffer.
    scriptLinks(kernel.scriptExchange(), links(1500));
    // The third request needs a script of its own, since the socket of the repeat is not kept for
    // it. That makes three exchanges for three requests.
    scriptLinks(kernel.scriptExchange(), links(2));
    {
        ExchangeSession session(NETLINK_ROUTE, kernel);
        EXPECT_EQ(listLinks(session).links.size(), 1U);
        EXPECT_EQ(listLinks(session).links.size(), 1500U);
        EXPECT_EQ(listLinks(session).links.size(), 2U);
    }
    ASSERT_EQ(kernel.exchanges().size(), 3U);
    // The shared socket is given up as soon as a datagram has lost its rest there.
    EXPECT_EQ(kernel.exchanges()[0].closes, 1);
    EXPECT_GT(kernel.exchanges()[1].receiveBuffers.at(0).second, receiveBufferSize);
    // The socket of the repeat is closed before the third request opens another.
    EXPECT_EQ(kernel.exchanges()[2].othersOpen, 0U);
    EXPECT_TRUE(kernel.allClosed());
    EXPECT_TRUE(kernel.faults().empty());
}

}  // namespace
}  // namespace linkreport::rtnetlink

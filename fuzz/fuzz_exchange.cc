// SPDX-License-Identifier: MIT
// exchange (and the two queries on top of it) against a scripted kernel that
// delivers the input as datagrams, so the split and the message rules are
// fuzzed together.
//
// Input: one control byte, then datagrams, each a 2-byte length (4-byte
// with the control bit wideLengths; host order) followed by up to that many
// bytes. The control byte chooses whether every message is stamped with the
// request's sequence number and the socket's port id (without them almost
// every input would fail at the first message), which query runs, and
// whether the first datagram claims a sender other than the kernel. Every
// run of the exchange gets the same datagrams, so a datagram longer than the
// receive buffer is read whole by the run after the one that lost it.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "rtnetlink/address_dump.h"
#include "rtnetlink/attributes.h"
#include "rtnetlink/exchange.h"
#include "rtnetlink/link_dump.h"
#include "rtnetlink/request.h"
#include "support/fake_kernel.h"

using namespace linkreport::rtnetlink;
using namespace linkreport::testing;

namespace {

enum Control : std::uint8_t {
    stampSequence = 1,
    stampPortId = 2,
    foreignSender = 4,
    // Bits 3-4: which query runs.
    queryShift = 3,
    // Datagram lengths take 4 bytes, so a datagram can outgrow the buffer.
    wideLengths = 32,
};

// Each datagram longer than the buffer of its run makes one further run;
// runs beyond these are refused by the fake kernel, a failure like others.
constexpr int runs = 3;

// The length of the next datagram, as the framing gives it.
std::uint32_t datagramLength(std::span<const std::uint8_t> bytes, bool wide) {
    if (wide) {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data(), sizeof length);
        return length;
    }
    std::uint16_t length = 0;
    std::memcpy(&length, bytes.data(), sizeof length);
    return length;
}

// Writes `to` into the header of every message that the split would find.
Bytes stamped(Bytes bytes, std::uint8_t control, Addressing to) {
    for (std::size_t offset = 0; offset + NLMSG_HDRLEN <= bytes.size();) {
        if ((control & stampSequence) != 0) {
            std::memcpy(bytes.data() + offset + 8, &to.sequence, 4);
        }
        if ((control & stampPortId) != 0) {
            std::memcpy(bytes.data() + offset + 12, &to.portId, 4);
        }
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data() + offset, 4);
        if (length < NLMSG_HDRLEN) {
            break;
        }
        offset += alignTo4(length);
    }
    return bytes;
}

// Checks each payload as it arrives: it lies behind its header in the
// buffer of the latest receive, and that header is of an accepted message:
// the expected type, this run's sequence number and the socket's port id.
class CheckingSink final : public PayloadSink {
public:
    CheckingSink(const FakeKernel& kernel, std::uint16_t expectedType)
        : kernel_(kernel), expectedType_(expectedType) {}

    void startRun() override {}
    void takePayload(std::span<const std::uint8_t> payload) override {
        const ExchangeRecord& run = kernel_.exchanges().back();
        FUZZ_CHECK(!run.receiveBuffers.empty() && !run.sent.empty());
        const auto [start, size] = run.receiveBuffers.back();
        // Even an empty payload must point behind its header.
        const std::less_equal<> notAfter;
        FUZZ_CHECK(notAfter(start + NLMSG_HDRLEN, payload.data()) &&
                   notAfter(payload.data() + payload.size(), start + size));
        nlmsghdr header{};
        std::memcpy(&header, payload.data() - NLMSG_HDRLEN, sizeof header);
        FUZZ_CHECK(header.nlmsg_len == payload.size() + NLMSG_HDRLEN &&
                   header.nlmsg_type == expectedType_ &&
                   header.nlmsg_seq == sequenceOf(run.sent.back()) &&
                   header.nlmsg_pid == run.portId);
    }

private:
    const FakeKernel& kernel_;
    std::uint16_t expectedType_;
};

void checkExchange(FakeKernel& kernel, std::uint16_t expectedType) {
    auto request = newRequest(expectedType == RTM_NEWLINK ? RTM_GETLINK : RTM_GETADDR, NLM_F_DUMP);
    appendPayload(request, std::vector<std::uint8_t>(16, 0));
    CheckingSink sink(kernel, expectedType);
    const MaybeError error = exchange(request, NETLINK_ROUTE, expectedType, sink, kernel);
    FUZZ_CHECK(
        !error || !error->interruptedDump ||
        (error->systemCode == 0 && error->text == "results may be incomplete or inconsistent"));
    // A run after one that lost a datagram sends the same request but for
    // its sequence number.
    auto unnumbered = [](Bytes bytes) {
        if (bytes.size() >= NLMSG_HDRLEN) std::fill_n(bytes.begin() + 8, 4, 0);
        return bytes;
    };
    for (const auto& run : kernel.exchanges()) {
        FUZZ_CHECK(run.sent.size() == 1 &&
                   unnumbered(run.sent[0]) == unnumbered(kernel.exchanges()[0].sent[0]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t control = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);

    struct Datagram {
        Bytes bytes;
        Sender sender;
    };
    std::vector<Datagram> datagrams;
    const bool wide = (control & wideLengths) != 0;
    const std::size_t lengthSize = wide ? 4 : 2;
    while (rest.size() >= lengthSize) {
        const std::uint32_t length = datagramLength(rest, wide);
        rest = rest.subspan(lengthSize);
        const auto take = std::min<std::size_t>(length, rest.size());
        const Sender sender{.portId =
                                datagrams.empty() && (control & foreignSender) != 0 ? 1U : 0U};
        datagrams.push_back(
            {Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take)), sender});
        rest = rest.subspan(take);
    }
    FakeKernel kernel;
    for (int run = 0; run < runs; ++run) {
        auto& script = kernel.scriptExchange();
        for (const auto& datagram : datagrams) {
            script.reply([bytes = datagram.bytes,
                          control](Addressing to) { return stamped(bytes, control, to); },
                         datagram.sender);
        }
    }

    switch ((control >> queryShift) & 3U) {
        case 0:
            checkExchange(kernel, RTM_NEWLINK);
            break;
        case 1:
            checkExchange(kernel, RTM_NEWADDR);
            break;
        case 2: {
            const auto links = listLinks(kernel);
            FUZZ_CHECK(!links.error || links.error->interruptedDump || links.links.empty());
            break;
        }
        default: {
            LinkRecord link;
            link.index = 2;
            const auto addresses = listAddresses(link, AF_INET, kernel);
            for (const auto& address : addresses.addresses) {
                FUZZ_CHECK(address.linkIndex == 2 && address.family == AF_INET);
            }
            break;
        }
    }
    FUZZ_CHECK(kernel.allClosed());
    FUZZ_CHECK(kernel.faults().empty());
    return 0;
}

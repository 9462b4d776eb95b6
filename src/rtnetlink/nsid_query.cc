// SPDX-License-Identifier: MIT
#include "rtnetlink/nsid_query.h"

#include <sys/socket.h>

#include <linux/net_namespace.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "rtnetlink/attributes.h"
#include "rtnetlink/exchange.h"
#include "rtnetlink/request.h"
#include "rtnetlink/wire.h"

namespace linkreport::rtnetlink {
namespace {

// struct rtgenmsg (one byte) padded to the netlink alignment.
constexpr std::size_t nsidHeaderSize = 4;

}  // namespace

// Three outcomes are kept apart: a number, an empty optional when the kernel says none is
// assigned, and an error for a payload that cannot be read.
std::variant<std::optional<std::int32_t>, QueryError> parseNsid(
    std::span<const std::uint8_t> payload) {
    if (payload.size() < nsidHeaderSize) return systemError(EINVAL);
    const AttributeList list = parseAttributes(payload.subspan(nsidHeaderSize));
    // Checked before the search, so a run reported as malformed gives no number even if its nsid
    // attribute was read.
    if (list.error) return *list.error;
    for (const RouteAttribute& attribute : list.attributes) {
        if (attribute.type != NETNSA_NSID) continue;
        if (attribute.value.size() < 4) return systemError(EINVAL);
        const auto nsid = wire::read<std::int32_t>(attribute.value, 0);
        // The constant is -1, which is why the value is read as signed.
        if (nsid == NETNSA_NSID_NOT_ASSIGNED) return std::optional<std::int32_t>{};
        return std::optional<std::int32_t>{nsid};
    }
    // The kernel always answers with the attribute, if only to say that no
    // number is assigned; a reply without it answers nothing.
    return systemError(EINVAL);
}

namespace {

RequestMessage nsidRequest(int namespaceFd) {
    RequestMessage request = newRequest(RTM_GETNSID, 0);
    // The family byte comes first and the other three are zero padding, which keeps the block a
    // multiple of 4 bytes.
    const std::uint8_t header[nsidHeaderSize] = {AF_UNSPEC};
    appendPayload(request, header);
    std::vector<std::uint8_t> fd;
    // A 4-byte descriptor behind the 4-byte attribute header makes 8 bytes, so the whole message
    // is 16 + 4 + 8 = 28. The kernel looks the descriptor up when it handles the request, so it
    // must stay open until then.
    wire::append(fd, static_cast<std::uint32_t>(namespaceFd));
    appendPayload(request, encodeAttribute(NETNSA_FD, fd));
    return request;
}

// Decodes the one answer as it arrives: the exchange ends at the first
// message without NLM_F_MULTI, or at an acknowledgement that brings none.
class NsidSink final : public PayloadSink {
public:
    void startRun() override { parsed_.reset(); }
    void takePayload(std::span<const std::uint8_t> payload) override {
        // The first payload decides, even when it failed to decode; later ones are ignored until a
        // new run starts.
        if (!parsed_) parsed_ = parseNsid(payload);
    }

    // The exchange's error is tested first, because after a failure whatever was decoded is not to
    // be used. Moves out of the sink, hence the rvalue qualifier.
    NsidAnswer answer(MaybeError error) && {
        if (error) return NsidAnswer{{}, std::move(error)};
        if (!parsed_) return NsidAnswer{{}, systemError(EINVAL)};
        if (auto* failure = std::get_if<QueryError>(&*parsed_)) {
            return NsidAnswer{{}, std::move(*failure)};
        }
        return NsidAnswer{std::get<std::optional<std::int32_t>>(*parsed_), std::nullopt};
    }

private:
    std::optional<std::variant<std::optional<std::int32_t>, QueryError>> parsed_;
};

}  // namespace

std::vector<NsidAnswer> queryNsids(std::span<const int> namespaceFds, ExchangeSession& session) {
    std::vector<RequestMessage> requests;
    requests.reserve(namespaceFds.size());
    for (const int fd : namespaceFds)
        requests.push_back(nsidRequest(fd));
    // Sized once, before the pointers are taken: sinks cannot be copied or moved, and their
    // addresses must hold through the exchange.
    std::vector<NsidSink> sinks(namespaceFds.size());
    std::vector<PayloadSink*> toSinks;
    toSinks.reserve(sinks.size());
    for (NsidSink& sink : sinks)
        toSinks.push_back(&sink);

    std::vector<MaybeError> outcomes = session.exchangeTogether(requests, RTM_NEWNSID, toSinks);
    std::vector<NsidAnswer> answers;
    answers.reserve(sinks.size());
    // Requests, sinks and outcomes share one index, which pairs each answer with its descriptor.
    for (std::size_t i = 0; i < sinks.size(); ++i)
        answers.push_back(std::move(sinks[i]).answer(std::move(outcomes[i])));
    return answers;
}

}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
#include "rtnetlink/address_dump.h"

#include <sys/socket.h>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_map>
#include <utility>

#include "rtnetlink/attributes.h"
#include "rtnetlink/exchange.h"
#include "rtnetlink/request.h"
#include "rtnetlink/wire.h"

namespace linkreport::rtnetlink {
namespace {

constexpr std::size_t addressHeaderSize = 8;  // ifaddrmsg
constexpr std::size_t cacheInfoSize = 16;     // ifa_cacheinfo

bool hasMaskLength(std::size_t size) {
    return size == 4 || size == 16;
}

// A mask of `size` bytes with the first `bits` bits set; none when the
// address is not of a known length or the prefix is longer than it.
std::optional<std::vector<std::uint8_t>> prefixMask(std::size_t size, unsigned bits) {
    if (!hasMaskLength(size) || bits > size * 8) return std::nullopt;
    std::vector<std::uint8_t> mask(size, 0);
    for (std::size_t i = 0; i < size && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8U);
        mask[i] = static_cast<std::uint8_t>(0xFFU << (8U - take));
        bits -= take;
    }
    return mask;
}

Network networkOf(std::span<const std::uint8_t> value, unsigned prefixBits) {
    return Network{{value.begin(), value.end()}, prefixMask(value.size(), prefixBits)};
}

// A 4-byte address equals its 16-byte IPv4-mapped form as well as itself.
bool sameAddress(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return true;
    const auto shorter = a.size() < b.size() ? a : b;
    const auto longer = a.size() < b.size() ? b : a;
    if (shorter.size() != 4 || longer.size() != 16) return false;
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(std::begin(mappedPrefix), std::end(mappedPrefix), longer.begin()) &&
           std::equal(shorter.begin(), shorter.end(), longer.begin() + 12);
}

// The kernel never sends these shorter; a reply that does is not trusted.
bool valueTooShort(const RouteAttribute& attribute) {
    return (attribute.type == IFA_CACHEINFO && attribute.value.size() < cacheInfoSize) ||
           (attribute.type == IFA_FLAGS && attribute.value.size() < 4);
}

// Walks the whole attribute run of an RTM_NEWADDR payload, calling `visit`
// with each attribute. False when parseAddress fails the reply (always with
// EINVAL): a payload shorter than its header, a malformed run, or a value
// too short.
template <typename Visit>
bool walkAddress(std::span<const std::uint8_t> payload, Visit visit) {
    if (payload.size() < addressHeaderSize) return false;
    bool readable = true;
    const bool whole =
        forEachAttribute(payload.subspan(addressHeaderSize), [&](const RouteAttribute& attribute) {
            if (valueTooShort(attribute)) readable = false;
            if (readable) visit(attribute);
        });
    return readable && whole;
}

// Decodes `payload` into `record`, a record as newly made; false when the
// reply fails, always with EINVAL. The record is then only partly filled.
bool decodeAddress(std::span<const std::uint8_t> payload, AddressRecord& record) {
    // The two networks are made once the whole run has been read, and only
    // the ones the record keeps.
    std::optional<std::span<const std::uint8_t>> address;
    std::optional<std::span<const std::uint8_t>> local;
    std::optional<std::uint32_t> flags;
    const bool parsed = walkAddress(payload, [&](const RouteAttribute& attribute) {
        const auto value = attribute.value;
        switch (attribute.type) {
            case IFA_ADDRESS:
                address = value;
                break;
            case IFA_LOCAL:
                local = value;
                break;
            case IFA_FLAGS:
                flags = wire::read<std::uint32_t>(value, 0);
                break;
            default:
                break;
        }
    });
    if (!parsed) return false;

    record.family = payload[0];
    const unsigned prefixLength = payload[1];
    record.flags = flags.value_or(payload[2]);
    record.scope = payload[3];
    record.linkIndex = wire::read<std::uint32_t>(payload, 4);

    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the same
    // address on an ordinary link and the far end on a point-to-point one.
    if (!local || (record.family == AF_INET && address && sameAddress(*address, *local))) {
        if (address) record.network = networkOf(*address, prefixLength);
    } else {
        // A point-to-point address: the far end in IFA_ADDRESS is not kept.
        record.network = networkOf(*local, static_cast<unsigned>(local->size() * 8));
    }
    return true;
}

// Which replies a dump keeps: those of one family, or of any (0), or of
// IPv4 and IPv6 alone.
struct Families {
    int family = AF_UNSPEC;
    bool inetOnly = false;

    bool keep(std::uint8_t replyFamily) const {
        if (inetOnly) return replyFamily == AF_INET || replyFamily == AF_INET6;
        return family == AF_UNSPEC || replyFamily == family;
    }
};

// Checks each payload as it arrives and decodes the replies of `families`
// whose link index `wanted` accepts. The first payload that fails to
// decode ends the decoding, with the records before it.
template <typename Wanted>
class AddressSink final : public PayloadSink {
public:
    AddressSink(Families families, Wanted wanted) : families_(families), wanted_(wanted) {}

    void startRun() override {
        records.clear();
        failure.reset();
    }
    void takePayload(std::span<const std::uint8_t> payload) override {
        if (failure) return;
        // Much of the dump belongs to other links: those replies are only
        // checked, since a malformed one fails the query all the same.
        const bool kept = payload.size() >= addressHeaderSize && families_.keep(payload[0]) &&
                          wanted_(std::int64_t{wire::read<std::uint32_t>(payload, 4)});
        if (kept) {
            keep(payload);
        } else if (!walkAddress(payload, [](const RouteAttribute&) {})) {
            failure = systemError(EINVAL);
        }
    }

    std::vector<AddressRecord> records;
    MaybeError failure;

private:
    void keep(std::span<const std::uint8_t> payload) {
        if (decodeAddress(payload, records.emplace_back())) return;
        records.pop_back();
        failure = systemError(EINVAL);
    }

    Families families_;
    Wanted wanted_;
};

// How an address dump request is run: on a socket of its own, or on the
// socket of a session.
auto ownSocket(SocketCalls& calls) {
    return [&calls](RequestMessage& request, PayloadSink& sink) {
        return exchange(request, NETLINK_ROUTE, RTM_NEWADDR, sink, calls);
    };
}

auto onSession(ExchangeSession& session) {
    return [&session](RequestMessage& request, PayloadSink& sink) {
        return session.exchange(request, RTM_NEWADDR, sink);
    };
}

// One RTM_GETADDR dump of `families.family`. Each reply that `families`
// keeps and whose link index `wanted` accepts is decoded, and the records
// come in the kernel's order with the dump's failure: an exchange failure
// (no records), the first reply that fails to decode (every record before
// it), or the interruption (every record).
template <typename Run, typename Wanted>
AddressList dumpAddresses(Families families, Run run, Wanted wanted) {
    RequestMessage request = newRequest(RTM_GETADDR, NLM_F_DUMP);
    const std::uint8_t header[addressHeaderSize] = {static_cast<std::uint8_t>(families.family)};
    appendPayload(request, header);

    // The request names no link, so the dump covers them all.
    AddressSink<Wanted> sink(families, wanted);
    AddressList list;
    list.error = run(request, sink);
    if (list.error && !list.error->interruptedDump) return list;
    list.addresses = std::move(sink.records);
    if (sink.failure) list.error = std::move(sink.failure);
    return list;
}

}  // namespace

std::variant<AddressRecord, QueryError> parseAddress(std::span<const std::uint8_t> payload) {
    AddressRecord record;
    if (!decodeAddress(payload, record)) return systemError(EINVAL);
    return record;
}

AddressList listAddresses(const LinkRecord& link, int family, SocketCalls& calls) {
    return dumpAddresses(Families{family}, ownSocket(calls),
                         [&](std::int64_t index) { return index == link.index; });
}

namespace {

template <typename Run>
AddressesByLink groupAddresses(std::span<const LinkRecord> links, Families families, Run run) {
    // Each index leads to the first link that has it, and each link to the
    // next one with the same index, so a reply finds its links in constant
    // time and links sharing an index each get it, as listAddresses would
    // give it to each of them.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::unordered_map<std::int64_t, std::size_t> firstWithIndex;
    firstWithIndex.reserve(links.size());
    std::vector<std::size_t> nextWithIndex(links.size(), none);
    for (std::size_t i = links.size(); i-- > 0;) {
        auto [entry, added] = firstWithIndex.try_emplace(links[i].index, i);
        if (!added) {
            nextWithIndex[i] = entry->second;
            entry->second = i;
        }
    }

    AddressList list = dumpAddresses(
        families, run, [&](std::int64_t index) { return firstWithIndex.contains(index); });
    AddressesByLink grouped;
    grouped.addresses.resize(links.size());
    for (AddressRecord& record : list.addresses) {
        std::size_t at = firstWithIndex.at(record.linkIndex);
        while (nextWithIndex[at] != none) {
            grouped.addresses[at].push_back(record);
            at = nextWithIndex[at];
        }
        grouped.addresses[at].push_back(std::move(record));
    }
    grouped.error = std::move(list.error);
    return grouped;
}

}  // namespace

AddressesByLink listAddressesByLink(std::span<const LinkRecord> links, int family,
                                    SocketCalls& calls) {
    return groupAddresses(links, Families{family}, ownSocket(calls));
}

AddressesByLink listInetAddressesByLink(std::span<const LinkRecord> links,
                                        ExchangeSession& session) {
    return groupAddresses(links, Families{AF_UNSPEC, true}, onSession(session));
}

}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
// The address dump: the interface addresses of one link.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rtnetlink/exchange.h"
#include "rtnetlink/link_dump.h"
#include "rtnetlink/query_error.h"
#include "rtnetlink/socket_calls.h"

namespace linkreport::rtnetlink {

// An address and, when it has one, a mask of the same length.
struct Network {
    std::vector<std::uint8_t> address{};
    std::optional<std::vector<std::uint8_t>> mask{};

    friend bool operator==(const Network&, const Network&) = default;
};

// One interface address as one RTM_NEWADDR message describes it: its own
// address (IFA_LOCAL where the kernel sends one) with the mask, what the
// query filters on, its scope and its flags.
struct AddressRecord {
    std::optional<Network> network{};
    std::int64_t linkIndex = 0;
    std::uint8_t family = 0;
    // ifa_scope, one of the RT_SCOPE_* values.
    std::uint8_t scope = 0;
    // The IFA_F_* bits: IFA_FLAGS where the kernel sends it, else the
    // header's 8 bits.
    std::uint32_t flags = 0;

    friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

struct AddressList {
    std::vector<AddressRecord> addresses{};
    // A failure may come with the records gathered before it; the
    // interrupted-dump error comes with every record that passed the filter.
    MaybeError error{};
};

// Decodes one RTM_NEWADDR payload (the bytes behind the netlink header).
std::variant<AddressRecord, QueryError> parseAddress(std::span<const std::uint8_t> payload);

// One RTM_GETADDR dump of `family`, keeping the records of `link` (by index)
// and, unless `family` is 0, of that family, in the kernel's order.
AddressList listAddresses(const LinkRecord& link, int family, SocketCalls& calls);

// The addresses of a whole namespace, grouped by link.
struct AddressesByLink {
    // addresses[i] belongs to links[i] of the request.
    std::vector<std::vector<AddressRecord>> addresses{};
    // One dump serves every link, so its failure is every link's failure:
    // the same value listAddresses would give each of them.
    MaybeError error{};
};

// One RTM_GETADDR dump of `family` for all of `links`: each link gets the
// records that listAddresses would keep for it, in the kernel's order.
// Linear in links plus replies.
AddressesByLink listAddressesByLink(std::span<const LinkRecord> links, int family,
                                    SocketCalls& calls);
// One AF_UNSPEC dump on the socket of `session` for all of `links`,
// keeping the IPv4 and the IPv6 records, each link's in the kernel's order.
AddressesByLink listInetAddressesByLink(std::span<const LinkRecord> links,
                                        ExchangeSession& session);

}  // namespace linkreport::rtnetlink

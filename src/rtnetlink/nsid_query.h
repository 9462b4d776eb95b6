// SPDX-License-Identifier: MIT
// The nsid query: the number by which the current network namespace knows
// another one, the number that IFLA_LINK_NETNSID carries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rtnetlink/exchange.h"
#include "rtnetlink/query_error.h"

namespace linkreport::rtnetlink {

struct NsidAnswer {
    // None when the current namespace has given that namespace no number
    // (NETNSA_NSID_NOT_ASSIGNED), or on an error.
    std::optional<std::int32_t> nsid{};
    MaybeError error{};
};

// Decodes one RTM_NEWNSID payload (the bytes behind the netlink header).
std::variant<std::optional<std::int32_t>, QueryError> parseNsid(
    std::span<const std::uint8_t> payload);

// For each of `namespaceFds`, one RTM_GETNSID request naming the namespace
// by NETNSA_FD: the nsid that the namespace this process is in gives the
// namespace of that descriptor. The kernel only looks the numbers up;
// asking never assigns one. The requests go together on the socket of
// `session` (see ExchangeSession::exchangeTogether); answers[i] is for
// namespaceFds[i].
std::vector<NsidAnswer> queryNsids(std::span<const int> namespaceFds, ExchangeSession& session);

}  // namespace linkreport::rtnetlink

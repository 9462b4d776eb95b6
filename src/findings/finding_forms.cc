// SPDX-License-Identifier: MIT
#include "findings/finding_forms.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>

namespace linkreport::findings {

bool isRuntimeMount(std::string_view path) {
    for (const std::string_view root : {"/run/", "/var/run/"}) {
        if (!path.starts_with(root)) continue;
        const std::string_view rest = path.substr(root.size());
        for (const std::string_view prefix : {"netns/cni-", "docker/netns/", "netns/netns-"}) {
            if (!rest.starts_with(prefix)) continue;
            const std::string_view name = rest.substr(prefix.size());
            if (!name.empty() && name.find('/') == std::string_view::npos) return true;
        }
    }
    return false;
}

bool isLinkLocal(const rtnetlink::Network& network) {
    return network.address.size() == 16 && network.address[0] == 0xfe &&
           (network.address[1] & 0xc0U) == 0x80;
}

void appendAddress(std::string& out, int family, const std::vector<std::uint8_t>& address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (inet_ntop(family, address.data(), text.data(), text.size()) != nullptr) out += text.data();
}

}  // namespace linkreport::findings

// SPDX-License-Identifier: MIT
// What the findings pass asks of a path or an address, how it lists what
// it found, and the L2 domains it joins links into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "rtnetlink/address_dump.h"

namespace linkreport::findings {

// A mount point that a runtime gives the namespaces it makes: containerd
// and CRI-O (cni-), Docker, Podman (netns-). A name made with `ip netns add`
// anywhere else is the user's own.
bool isRuntimeMount(std::string_view path);

bool isLinkLocal(const rtnetlink::Network& network);

// An address in the form `ip` prints it, without a prefix length.
void appendAddress(std::string& out, int family, const std::vector<std::uint8_t>& address);

// "A", "A and B", "A, B and C".
template <typename Each>
void appendList(std::string& out, std::size_t count, Each each) {
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += i + 1 == count ? " and " : ", ";
        each(out, i);
    }
}

// Links joined into L2 domains.
class Domains {
public:
    explicit Domains(std::size_t size) : parent_(size) {
        std::iota(parent_.begin(), parent_.end(), std::size_t{0});
    }
    std::size_t root(std::size_t node) {
        while (parent_[node] != node) {
            parent_[node] = parent_[parent_[node]];
            node = parent_[node];
        }
        return node;
    }
    void join(std::size_t a, std::size_t b) { parent_[root(a)] = root(b); }

private:
    std::vector<std::size_t> parent_;
};

}  // namespace linkreport::findings

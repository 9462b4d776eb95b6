// SPDX-License-Identifier: MIT
// The finished host reading: everything read of every namespace before
// anything is written. It holds no descriptor, and every writer takes it.
#pragma once

#include <optional>
#include <vector>

#include "owners/cni_files.h"
#include "owners/owner.h"
#include "owners/owners.h"
#include "pairing/parent_links.h"
#include "pairing/veth_pairs.h"
#include "rtnetlink/address_dump.h"
#include "rtnetlink/link_dump.h"

namespace linkreport::hostreport {

// What one namespace's dumps gave.
struct NamespaceDump {
    rtnetlink::LinkList links{};
    // The IPv4 and IPv6 addresses of each link, in the kernel's order.
    // Sized to the links whenever the link dump succeeded; empty otherwise.
    rtnetlink::AddressesByLink addresses{};
    // How many times the namespace was dumped.
    int attempts = 0;
};

// Everything read of one namespace.
struct NamespaceReading {
    // The errno of opening or entering it; 0 when it was read.
    int enterError = 0;
    NamespaceDump dump{};
    // For each link, its far end when both ends confirmed each other.
    std::vector<std::optional<pairing::PeerInNamespace>> remotePeers{};
    // For each link, what it stands on (see pairing::Parent); sized to the
    // links whenever the link dump succeeded.
    std::vector<pairing::Parent> parents{};
    // The containers, pods and machines whose processes are in it, pods
    // first, each group in name order (see owners::OwnerCensus). Their
    // texts are untrusted.
    std::vector<owners::Owner> owners{};
};

// What the report is made of, in the order of the discovery it was read
// for.
struct HostReading {
    std::vector<NamespaceReading> namespaces{};
    // The owners shown without their names, and why.
    owners::UnnamedOwners unnamedOwners{};
    // The CNI plugins' files on the host, for the findings.
    owners::CniFiles cni{};
};

}  // namespace linkreport::hostreport

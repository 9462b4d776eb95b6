// SPDX-License-Identifier: MIT
#include "findings/findings.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "findings/finding_forms.h"
#include "owners/identifiers.h"
#include "pairing/veth_pairs.h"

namespace linkreport::findings {
namespace {

using hostreport::HostReading;
using hostreport::NamespaceReading;
using rtnetlink::LinkRecord;

constexpr std::size_t noPosition = static_cast<std::size_t>(-1);

using pairing::LinkRef;

class FindingsPass {
public:
    FindingsPass(const netns::Discovery& discovery, const HostReading& reading, const Ends& ends,
                 bool everyHolderSeen, const Message& message)
        : discovery_(discovery),
          reading_(reading),
          everyHolderSeen_(everyHolderSeen),
          ends_(ends),
          message_(message) {
        const std::size_t count = ends.size();
        byIndex_.resize(count);
        offsets_.resize(count + 1);
        for (std::size_t i = 0; i < count; ++i) {
            offsets_[i + 1] = offsets_[i] + links(i).size();
            for (std::size_t k = 0; k < links(i).size(); ++k)
                byIndex_[i].emplace(links(i)[k].index, k);
        }
    }

    Findings run() {
        Findings result;
        if (everyHolderSeen_) {
            leakedNamespaces();
            danglingVeths();
            staleFiles(FindingKind::staleIpamLease, reading_.cni.leases);
            staleFiles(FindingKind::staleCniResult, reading_.cni.results);
        }
        mtuMismatches();
        vxlanMismatches();
        duplicates();
        peersDown();
        bridgesDown();
        for (Pending& each : pending_)
            each.message = message_(each.finding);
        std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
            return std::tie(a.finding.kind, a.position, a.message) <
                   std::tie(b.finding.kind, b.position, b.message);
        });
        result.found.reserve(pending_.size());
        for (Pending& each : pending_)
            result.found.push_back(std::move(each.finding));
        return result;
    }

private:
    struct Pending {
        Finding finding;
        // Of the namespace it is about; noPosition for a file.
        std::size_t position = noPosition;
        std::string message{};
    };

    const std::vector<LinkRecord>& links(std::size_t space) const {
        static const std::vector<LinkRecord> none;
        // The ends are sized to the links of each namespace read whole.
        return ends_[space].empty() ? none : reading_.namespaces[space].dump.links.links;
    }
    const LinkRecord& link(LinkRef end) const { return links(end.space)[end.link]; }
    std::size_t node(LinkRef end) const { return offsets_[end.space] + end.link; }

    bool held(std::size_t space) const {
        const netns::NetworkNamespace& found = discovery_.namespaces[space];
        return found.current || found.processCount > 0;
    }

    std::optional<std::size_t> positionOf(std::int64_t index, std::size_t space) const {
        const auto found = byIndex_[space].find(index);
        if (found == byIndex_[space].end()) return std::nullopt;
        return found->second;
    }

    Finding& add(FindingKind kind, std::size_t position) {
        pending_.push_back({Finding{.kind = kind}, position});
        return pending_.back().finding;
    }

    void refer(Finding& finding, LinkRef end) const {
        finding.ends.push_back(end);
        const auto& id = discovery_.namespaces[end.space].id;
        if (id && std::find(finding.namespaces.begin(), finding.namespaces.end(), id->inode) ==
                      finding.namespaces.end())
            finding.namespaces.push_back(id->inode);
        finding.links.push_back({id ? std::optional(id->inode) : std::nullopt, link(end).index});
    }

    // A namespace that nothing holds but a runtime's mount: its mount.
    const netns::MountPath* leakedMount(std::size_t space) const {
        const netns::NetworkNamespace& found = discovery_.namespaces[space];
        if (held(space) || !found.id) return nullptr;
        const auto mount =
            std::find_if(found.mountPaths.begin(), found.mountPaths.end(),
                         [](const netns::MountPath& m) { return isRuntimeMount(m.path); });
        return mount == found.mountPaths.end() ? nullptr : &*mount;
    }

    void leakedNamespaces() {
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            const netns::MountPath* mount = leakedMount(i);
            if (mount == nullptr) continue;
            Finding& finding = add(FindingKind::leakedNamespace, i);
            finding.space = i;
            finding.mountNamespaceOf = mount->mountNamespaceOf;
            finding.namespaces.push_back(discovery_.namespaces[i].id->inode);
            finding.path = mount->path;
        }
    }

    // The end that a leaked namespace leaves in a namespace that is not
    // leaked (a bridge's port, say), which a leaked-namespace finding does
    // not name. A mount of the user's is a holder: a namespace only it
    // holds is no leak, and its veths dangle nowhere.
    void danglingVeths() {
        forEachPair([this](LinkRef end, LinkRef far) {
            if (far.space == end.space || leakedMount(far.space) == nullptr ||
                leakedMount(end.space) != nullptr)
                return;
            Finding& finding = add(FindingKind::danglingVeth, end.space);
            refer(finding, end);
            refer(finding, far);
        });
    }

    // Whether a sandbox path a CNI result names is a namespace that exists
    // and is held: mounted in this process's mount namespace (/var/run
    // being /run) and not leaked, or /proc/PID/ns/net of a process in it.
    bool sandboxHeld(std::string_view path) const {
        std::string seen(path);
        if (seen.starts_with("/var/run/")) seen.erase(0, 4);
        for (std::size_t i = 0; i < discovery_.namespaces.size(); ++i) {
            const netns::NetworkNamespace& space = discovery_.namespaces[i];
            // A mount of the user's holds it; a runtime's alone does not.
            for (const netns::MountPath& mount : space.mountPaths) {
                if (!mount.mountNamespaceOf && mount.path == seen)
                    return held(i) || leakedMount(i) == nullptr;
            }
            if (!held(i)) continue;
            for (const netns::ProcessEntry& process : space.lowestProcesses) {
                if (seen == "/proc/" + std::to_string(process.pid) + "/ns/net") return true;
            }
        }
        return false;
    }

    // The addresses on the links of the namespaces read.
    std::set<std::pair<int, std::vector<std::uint8_t>>> addressesRead() const {
        std::set<std::pair<int, std::vector<std::uint8_t>>> all;
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            for (std::size_t k = 0; k < links(i).size(); ++k) {
                auto these = routedAddresses({i, k});
                all.insert(these.begin(), these.end());
            }
        }
        return all;
    }

    // Stale only where nothing shows its sandbox live: a process in a
    // container of that ID (the runtimes that name it), a runtime's record,
    // the sandbox it names held, or its address on a link just read.
    void staleFiles(FindingKind kind, const std::vector<owners::CniFile>& files) {
        std::set<std::string_view> live(reading_.cni.recordedSandboxes.begin(),
                                        reading_.cni.recordedSandboxes.end());
        for (const NamespaceReading& space : reading_.namespaces) {
            for (const owners::Owner& owner : space.owners) {
                if (!owner.id.empty()) live.insert(owner.id);
            }
        }
        const auto addresses = addressesRead();
        for (const owners::CniFile& file : files) {
            if (!owners::isContainerId(file.containerId) || live.contains(file.containerId))
                continue;
            if (std::any_of(file.sandboxes.begin(), file.sandboxes.end(),
                            [this](const std::string& path) { return sandboxHeld(path); }) ||
                std::any_of(file.addresses.begin(), file.addresses.end(),
                            [&](const auto& address) { return addresses.contains(address); }))
                continue;
            Finding& finding = add(kind, noPosition);
            finding.containerId = file.containerId;
            finding.path = file.path;
        }
    }

    // `each(end, far)` for every veth end with a confirmed peer, both ways.
    template <typename Each>
    void forEachPair(Each each) const {
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            for (std::size_t k = 0; k < ends_[i].size(); ++k) {
                if (const auto& far = ends_[i][k].provenPeer) each(LinkRef{i, k}, *far);
            }
        }
    }

    void mtuMismatches() {
        forEachPair([this](LinkRef end, LinkRef far) {
            if (far < end || link(end).mtu == link(far).mtu) return;
            Finding& finding = add(FindingKind::mtuMismatch, end.space);
            refer(finding, end);
            refer(finding, far);
        });
        std::map<LinkRef, std::vector<LinkRef>> ports;
        std::set<LinkRef> below;
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            for (std::size_t k = 0; k < links(i).size(); ++k) {
                const auto bridge = bridgeOf({i, k});
                if (!bridge) continue;
                ports[*bridge].push_back({i, k});
                if (link({i, k}).mtu >= link(*bridge).mtu) continue;
                below.insert(*bridge);
                Finding& finding = add(FindingKind::mtuMismatch, i);
                finding.form = Finding::Form::portOfBridge;
                refer(finding, {i, k});
                refer(finding, *bridge);
            }
        }
        // The kernel lowers a bridge to its smallest port, so ports that
        // differ leave none below it, and frames of the larger are lost.
        for (auto& [bridge, members] : ports) {
            if (below.contains(bridge)) continue;
            std::stable_sort(members.begin(), members.end(),
                             [this](LinkRef a, LinkRef b) { return link(a).mtu > link(b).mtu; });
            if (link(members.front()).mtu == link(members.back()).mtu) continue;
            Finding& finding = add(FindingKind::mtuMismatch, bridge.space);
            finding.form = Finding::Form::portsOfBridge;
            refer(finding, bridge);
            for (const LinkRef port : members)
                refer(finding, port);
        }
    }

    // A VXLAN packet carries the inner Ethernet, VXLAN, UDP and IP headers:
    // 50 bytes over IPv4 and 70 over IPv6, what the kernel takes off the
    // underlay's MTU for a VXLAN's own.
    void vxlanMismatches() {
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            for (std::size_t k = 0; k < links(i).size(); ++k) {
                const LinkRecord& vxlan = links(i)[k];
                if (vxlan.kind != "vxlan" || vxlan.underlayIndex == 0 || vxlan.linkNetnsId)
                    continue;
                const auto underlay = positionOf(vxlan.underlayIndex, i);
                if (!underlay) continue;
                const std::uint32_t room = links(i)[*underlay].mtu;
                const std::uint32_t headers = vxlan.ipv6Underlay ? 70 : 50;
                if (room < headers || vxlan.mtu <= room - headers) continue;
                Finding& finding = add(FindingKind::mtuMismatch, i);
                finding.form = Finding::Form::vxlanOverUnderlay;
                finding.most = room - headers;
                refer(finding, {i, k});
                refer(finding, {i, *underlay});
            }
        }
    }

    // The bridge that `port` is a port of; bonds and VRFs are not L2
    // domains of their own ports, whose addresses they share.
    std::optional<LinkRef> bridgeOf(LinkRef port) const {
        const auto& master = ends_[port.space][port.link].master;
        if (!master || link(*master).kind != "bridge") return std::nullopt;
        return master;
    }

    // The ports of each bridge and the far ends of the veths among them
    // are one L2 domain, joined across bridges where a veth links two.
    std::vector<LinkRef> l2Members(Domains& domains) const {
        std::vector<LinkRef> members;
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            for (std::size_t k = 0; k < links(i).size(); ++k) {
                const auto bridge = bridgeOf({i, k});
                if (!bridge) continue;
                members.push_back({i, k});
                domains.join(node({i, k}), node(*bridge));
                if (const auto& far = ends_[i][k].provenPeer) {
                    members.push_back(*far);
                    domains.join(node({i, k}), node(*far));
                }
            }
        }
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        return members;
    }

    // The addresses of `end` that a neighbour can answer for: IPv4, and
    // IPv6 other than link-local, each once; none where the dump failed.
    std::set<std::pair<int, std::vector<std::uint8_t>>> routedAddresses(LinkRef end) const {
        std::set<std::pair<int, std::vector<std::uint8_t>>> addresses;
        const auto& dump = reading_.namespaces[end.space].dump.addresses;
        if (dump.error || end.link >= dump.addresses.size()) return addresses;
        for (const rtnetlink::AddressRecord& address : dump.addresses[end.link]) {
            if (!address.network || isLinkLocal(*address.network)) continue;
            if (address.family == AF_INET || address.family == AF_INET6)
                addresses.emplace(address.family, address.network->address);
        }
        return addresses;
    }

    // (domain, family, bytes): 0 for a hardware address's family.
    using Holders =
        std::map<std::tuple<std::size_t, int, std::vector<std::uint8_t>>, std::vector<LinkRef>>;

    void duplicates() {
        Domains domains(offsets_.back());
        Holders addresses;
        Holders hardware;
        const std::vector<LinkRef> members = l2Members(domains);
        for (const LinkRef& member : members) {
            const std::size_t domain = domains.root(node(member));
            if (!link(member).hardwareAddress.empty())
                hardware[{domain, 0, link(member).hardwareAddress}].push_back(member);
            for (const auto& [family, bytes] : routedAddresses(member))
                addresses[{domain, family, bytes}].push_back(member);
        }
        // A bridge answers for its addresses in its domain (a container with
        // its gateway's address is a duplicate), but takes a port's MAC.
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            for (std::size_t k = 0; k < links(i).size(); ++k) {
                const LinkRef bridge{i, k};
                if (link(bridge).kind != "bridge" ||
                    std::binary_search(members.begin(), members.end(), bridge))
                    continue;
                const std::size_t domain = domains.root(node(bridge));
                for (const auto& [family, bytes] : routedAddresses(bridge)) {
                    auto& holders = addresses[{domain, family, bytes}];
                    holders.insert(holders.begin(), bridge);
                }
            }
        }
        addDuplicates(FindingKind::duplicateAddress, addresses);
        addDuplicates(FindingKind::duplicateMac, hardware);
    }

    void addDuplicates(FindingKind kind, const Holders& holders) {
        for (const auto& [key, ends] : holders) {
            if (ends.size() < 2) continue;
            Finding& finding = add(kind, ends.front().space);
            const auto& [domain, family, bytes] = key;
            finding.family = family;
            finding.address = bytes;
            for (const LinkRef& end : ends)
                refer(finding, end);
        }
    }

    void peersDown() {
        forEachPair([this](LinkRef end, LinkRef far) {
            if (!link(end).up || link(far).up) return;
            Finding& finding = add(FindingKind::peerDown, end.space);
            refer(finding, end);
            refer(finding, far);
        });
    }

    // A bridge admin DOWN forwards nothing, so every port that is UP is cut
    // off: the finding names the bridge, then those ports.
    void bridgesDown() {
        std::map<LinkRef, std::vector<LinkRef>> ports;
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            for (std::size_t k = 0; k < links(i).size(); ++k) {
                const auto bridge = bridgeOf({i, k});
                if (bridge && !link(*bridge).up && link({i, k}).up)
                    ports[*bridge].push_back({i, k});
            }
        }
        for (const auto& [bridge, up] : ports) {
            Finding& finding = add(FindingKind::bridgeDown, bridge.space);
            refer(finding, bridge);
            for (const LinkRef port : up)
                refer(finding, port);
            // The namespaces it cuts off are about it too.
            for (const LinkRef port : up) {
                const auto& far = ends_[port.space][port.link].provenPeer;
                const auto& id = far ? discovery_.namespaces[far->space].id : std::nullopt;
                if (id && std::find(finding.namespaces.begin(), finding.namespaces.end(),
                                    id->inode) == finding.namespaces.end())
                    finding.namespaces.push_back(id->inode);
            }
        }
    }

    const netns::Discovery& discovery_;
    const HostReading& reading_;
    const bool everyHolderSeen_;
    const Ends& ends_;
    std::vector<std::unordered_map<std::int64_t, std::size_t>> byIndex_;
    const Message& message_;
    // Where each namespace's links start among all links.
    std::vector<std::size_t> offsets_;
    std::vector<Pending> pending_;
};

}  // namespace

std::string_view kindName(FindingKind kind) {
    switch (kind) {
        case FindingKind::bridgeDown:
            return "bridge-down";
        case FindingKind::danglingVeth:
            return "dangling-veth";
        case FindingKind::duplicateAddress:
            return "duplicate-address";
        case FindingKind::duplicateMac:
            return "duplicate-mac";
        case FindingKind::leakedNamespace:
            return "leaked-namespace";
        case FindingKind::mtuMismatch:
            return "mtu-mismatch";
        case FindingKind::peerDown:
            return "peer-down";
        case FindingKind::staleCniResult:
            return "stale-cni-result";
        case FindingKind::staleIpamLease:
            return "stale-ipam-lease";
    }
    return "leaked-namespace";
}

Findings findingsOf(const netns::Discovery& discovery, const HostReading& reading, const Ends& ends,
                    bool everyHolderSeen, const Message& message) {
    return FindingsPass(discovery, reading, ends, everyHolderSeen, message).run();
}

}  // namespace linkreport::findings

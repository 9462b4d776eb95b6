// SPDX-License-Identifier: MIT
#include "pairing/veth_pairs.h"

#include <algorithm>

namespace linkreport::pairing {

using rtnetlink::LinkRecord;

LocalPeers::LocalPeers(std::span<const LinkRecord> links) : links_(links) {
    byParent_.reserve(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        const LinkRecord& other = links[i];
        // A link is searched for among the others: one whose index is its
        // own parent's is never another link's peer.
        if (other.kind != "veth" || other.linkNetnsId || other.index == other.parentIndex) continue;
        byParent_.emplace_back(other.parentIndex, i);
    }
    std::sort(byParent_.begin(), byParent_.end());
}

PeerLine LocalPeers::peerOf(const LinkRecord& link) const {
    if (link.linkNetnsId) return PeerUnknown{};
    const auto first = std::lower_bound(byParent_.begin(), byParent_.end(),
                                        std::pair<std::int64_t, std::size_t>{link.index, 0});
    if (first == byParent_.end() || first->first != link.index) return PeerUnknown{};
    const LinkRecord& peer = links_[first->second];
    return LocalPeer{peer.name, peer.up};
}

bool endsInAnotherNamespace(const LinkRecord& link) {
    return link.kind == "veth" && link.linkNetnsId.has_value();
}

std::vector<std::size_t> CrossNamespacePairs::add(std::size_t space,
                                                  std::span<const LinkRecord> links) {
    std::vector<std::size_t> earlier;
    for (std::size_t k = 0; k < links.size(); ++k) {
        const LinkRecord& link = links[k];
        if (!endsInAnotherNamespace(link)) continue;
        const auto found = ends_.find({link.parentIndex, link.index});
        if (found == ends_.end()) continue;
        for (const End& end : found->second) {
            candidates_.emplace_back(end, End{{space, k}, link.linkNetnsId});
            if (std::find(earlier.begin(), earlier.end(), end.at.space) == earlier.end())
                earlier.push_back(end.at.space);
        }
    }
    for (std::size_t k = 0; k < links.size(); ++k) {
        const LinkRecord& link = links[k];
        if (endsInAnotherNamespace(link))
            ends_[{link.index, link.parentIndex}].push_back({{space, k}, link.linkNetnsId});
    }
    return earlier;
}

std::vector<std::size_t> CrossNamespacePairs::laterPartners(std::size_t space) const {
    std::vector<std::size_t> targets;
    for (const auto& [earlier, later] : candidates_) {
        if (earlier.at.space != space) continue;
        if (std::find(targets.begin(), targets.end(), later.at.space) == targets.end())
            targets.push_back(later.at.space);
    }
    return targets;
}

void CrossNamespacePairs::setNumber(std::size_t asker, std::size_t target, std::int32_t nsid) {
    numbers_[{asker, target}] = nsid;
}

bool CrossNamespacePairs::confirms(const End& end, const End& other,
                                   const std::function<bool(std::size_t)>& identified) const {
    const auto number = numbers_.find({end.at.space, other.at.space});
    return number != numbers_.end() && identified(other.at.space) &&
           number->second == end.linkNetnsId;
}

std::vector<std::pair<VethEnd, VethEnd>> CrossNamespacePairs::confirmedPairs(
    const std::function<bool(std::size_t)>& identified) const {
    std::map<VethEnd, int> confirmations;
    std::vector<std::pair<VethEnd, VethEnd>> confirmed;
    for (const auto& [earlier, later] : candidates_) {
        if (!confirms(earlier, later, identified) || !confirms(later, earlier, identified))
            continue;
        ++confirmations[earlier.at];
        ++confirmations[later.at];
        confirmed.emplace_back(earlier.at, later.at);
    }
    // An end confirmed with two partners (answers given at different
    // moments) names neither.
    std::erase_if(confirmed, [&confirmations](const auto& pair) {
        return confirmations[pair.first] != 1 || confirmations[pair.second] != 1;
    });
    return confirmed;
}

}  // namespace linkreport::pairing

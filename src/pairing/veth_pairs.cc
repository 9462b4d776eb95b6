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

std::span<const LocalPeers::Candidate> LocalPeers::candidatesFor(const LinkRecord& link) const {
    if (link.linkNetnsId) return {};
    const auto [first, last] =
        std::equal_range(byParent_.begin(), byParent_.end(), Candidate{link.index, 0},
                         [](const Candidate& a, const Candidate& b) { return a.first < b.first; });
    return {first, last};
}

std::optional<std::size_t> LocalPeers::likelyPeerOf(const LinkRecord& link) const {
    const auto candidates = candidatesFor(link);
    if (candidates.empty()) return std::nullopt;
    return candidates.front().second;
}

PeerLine LocalPeers::peerOf(const LinkRecord& link) const {
    const auto position = likelyPeerOf(link);
    if (!position) return PeerUnknown{};
    const LinkRecord& peer = links_[*position];
    return LocalPeer{peer.name, peer.up};
}

std::optional<std::size_t> LocalPeers::provenPeerOf(const LinkRecord& link) const {
    for (const auto& [parent, position] : candidatesFor(link)) {
        if (links_[position].index == link.parentIndex) return position;
    }
    return std::nullopt;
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

std::vector<std::pair<LinkRef, LinkRef>> CrossNamespacePairs::confirmedPairs(
    const std::function<bool(std::size_t)>& identified) const {
    std::map<LinkRef, int> confirmations;
    std::vector<std::pair<LinkRef, LinkRef>> confirmed;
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

namespace {

// The first place of each index among one namespace's links, made when
// first asked.
class PlacesByIndex {
public:
    std::optional<std::size_t> placeOf(std::span<const LinkRecord> links, std::int64_t index) {
        if (!sorted_) {
            sorted_.emplace();
            for (std::size_t k = 0; k < links.size(); ++k)
                sorted_->emplace_back(links[k].index, k);
            std::sort(sorted_->begin(), sorted_->end());
        }
        const auto found = std::lower_bound(sorted_->begin(), sorted_->end(),
                                            std::pair<std::int64_t, std::size_t>{index, 0});
        if (found == sorted_->end() || found->first != index) return std::nullopt;
        return found->second;
    }

private:
    std::optional<std::vector<std::pair<std::int64_t, std::size_t>>> sorted_;
};

}  // namespace

std::vector<std::vector<std::optional<LinkRef>>> provenPeers(
    std::span<const ReadNamespace> spaces) {
    std::unordered_map<std::uint64_t, std::size_t> byInode;
    for (std::size_t i = 0; i < spaces.size(); ++i) {
        if (spaces[i].inode) byInode.emplace(*spaces[i].inode, i);
    }
    std::vector<PlacesByIndex> places(spaces.size());
    const auto remoteEnd = [&](const ReadNamespace& here, std::size_t k) -> std::optional<LinkRef> {
        if (k >= here.remotePeers.size() || !here.remotePeers[k]) return std::nullopt;
        const PeerInNamespace& remote = *here.remotePeers[k];
        const auto space = byInode.find(remote.namespaceInode);
        if (space == byInode.end()) return std::nullopt;
        const ReadNamespace& there = spaces[space->second];
        const auto far = places[space->second].placeOf(there.links, here.links[k].parentIndex);
        if (!far || there.links[*far].name != remote.name || there.links[*far].kind != "veth")
            return std::nullopt;
        return LinkRef{space->second, *far};
    };
    std::vector<std::vector<std::optional<LinkRef>>> peers(spaces.size());
    for (std::size_t i = 0; i < spaces.size(); ++i) {
        const ReadNamespace& here = spaces[i];
        const LocalPeers local(here.links);
        peers[i].resize(here.links.size());
        for (std::size_t k = 0; k < here.links.size(); ++k) {
            const LinkRecord& veth = here.links[k];
            if (veth.kind != "veth") continue;
            if (veth.linkNetnsId) {
                peers[i][k] = remoteEnd(here, k);
            } else if (const auto peer = local.provenPeerOf(veth)) {
                peers[i][k] = LinkRef{i, *peer};
            }
        }
    }
    return peers;
}

std::vector<std::vector<LinkEnds>> linkEnds(std::span<const ReadNamespace> spaces) {
    const std::vector<std::vector<std::optional<LinkRef>>> proven = provenPeers(spaces);
    std::vector<std::vector<LinkEnds>> ends(spaces.size());
    for (std::size_t i = 0; i < spaces.size(); ++i) {
        const std::span<const LinkRecord> links = spaces[i].links;
        const LocalPeers local(links);
        std::unordered_map<std::int64_t, std::size_t> byIndex;
        ends[i].resize(links.size());
        for (std::size_t k = 0; k < links.size(); ++k) {
            LinkEnds& end = ends[i][k];
            end.provenPeer = proven[i][k];
            const LinkRecord& link = links[k];
            if (link.masterIndex != 0) {
                if (byIndex.empty()) {
                    byIndex.reserve(links.size());
                    for (std::size_t m = 0; m < links.size(); ++m)
                        byIndex.emplace(links[m].index, m);
                }
                if (const auto master = byIndex.find(link.masterIndex); master != byIndex.end())
                    end.master = LinkRef{i, master->second};
            }
            if (link.kind != "veth") continue;
            const auto& remote = spaces[i].remotePeers;
            if (k < remote.size() && remote[k]) {
                end.peer = *remote[k];
                end.peerAt = end.provenPeer;
            } else if (const auto peer = local.likelyPeerOf(link)) {
                end.peer = LocalPeer{links[*peer].name, links[*peer].up};
                end.peerAt = LinkRef{i, *peer};
            }
        }
    }
    return ends;
}

}  // namespace linkreport::pairing

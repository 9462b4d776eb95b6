// SPDX-License-Identifier: MIT
#include "pairing/parent_links.h"

#include <algorithm>
#include <limits>

namespace linkreport::pairing {

using rtnetlink::LinkRecord;

namespace {

template <typename T>
void addOnce(std::vector<T>& list, const T& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Whether `link` has a parent numbered in another namespace.
bool parentElsewhere(const LinkRecord& link) {
    return hasParentKind(link) && link.linkNetnsId && parentIndexOf(link) != 0;
}

}  // namespace

bool hasParentKind(const LinkRecord& link) {
    const std::string& kind = link.kind;
    return kind == "macvlan" || kind == "macvtap" || kind == "ipvlan" || kind == "ipvtap" ||
           kind == "vlan" || kind == "vxlan";
}

std::int64_t parentIndexOf(const LinkRecord& link) {
    // A VXLAN's IFLA_LINK is its own index; its underlay is in its data.
    return link.kind == "vxlan" ? link.underlayIndex : link.parentIndex;
}

std::vector<Parent> localParents(std::span<const LinkRecord> links) {
    std::vector<Parent> parents(links.size());
    std::unordered_map<std::int64_t, std::size_t> byIndex;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const LinkRecord& link = links[i];
        if (!hasParentKind(link) || parentIndexOf(link) == 0) continue;
        if (link.linkNetnsId) {
            parents[i] = ParentElsewhere{};
            continue;
        }
        if (byIndex.empty()) {
            for (std::size_t k = links.size(); k-- > 0;)
                byIndex[links[k].index] = k;
        }
        if (const auto found = byIndex.find(parentIndexOf(link)); found != byIndex.end()) {
            const LinkRecord& parent = links[found->second];
            parents[i] = ParentLink{parent.name, parent.index, std::nullopt, parent.up};
        }
    }
    return parents;
}

std::vector<std::size_t> CrossNamespaceParents::add(std::size_t space,
                                                    std::span<const LinkRecord> links) {
    std::vector<std::size_t> earlier;
    for (std::size_t k = 0; k < links.size(); ++k) {
        const LinkRecord& link = links[k];
        if (!parentElsewhere(link)) continue;
        const std::size_t child = children_.size();
        children_.push_back({{space, k}, *link.linkNetnsId});
        const std::int64_t index = parentIndexOf(link);
        childrenByParentIndex_[index].push_back(child);
        if (const auto found = linksByIndex_.find(index); found != linksByIndex_.end()) {
            for (const LinkRef& candidate : found->second) {
                candidates_.emplace_back(child, candidate);
                addOnce(earlier, candidate.space);
            }
        }
    }
    for (std::size_t k = 0; k < links.size(); ++k) {
        const std::int64_t index = links[k].index;
        if (const auto waiting = childrenByParentIndex_.find(index);
            waiting != childrenByParentIndex_.end()) {
            for (const std::size_t child : waiting->second) {
                const std::size_t asker = children_[child].at.space;
                if (asker == space) continue;
                candidates_.emplace_back(child, LinkRef{space, k});
                addOnce(later_[asker], space);
            }
        }
        linksByIndex_[index].push_back({space, k});
    }
    return earlier;
}

std::vector<std::size_t> CrossNamespaceParents::laterCandidates(std::size_t space) const {
    const auto found = later_.find(space);
    return found == later_.end() ? std::vector<std::size_t>{} : found->second;
}

void CrossNamespaceParents::setNumber(std::size_t asker, std::size_t target, std::int32_t nsid) {
    numbers_[{asker, target}] = nsid;
}

std::vector<std::pair<LinkRef, LinkRef>> CrossNamespaceParents::knownParents(
    const std::function<bool(std::size_t)>& identified) const {
    // For each child, the one candidate its namespace numbers as its record
    // does; a second one (a dump that repeated a link, answers given at
    // different moments) names neither.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> match(children_.size(), none);
    std::vector<bool> ambiguous(children_.size(), false);
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
        const auto& [child, candidate] = candidates_[c];
        const Child& of = children_[child];
        const auto number = numbers_.find({of.at.space, candidate.space});
        if (number == numbers_.end() || number->second != of.linkNetnsId ||
            !identified(candidate.space))
            continue;
        if (match[child] != none) ambiguous[child] = true;
        match[child] = c;
    }
    std::vector<std::pair<LinkRef, LinkRef>> known;
    for (std::size_t child = 0; child < children_.size(); ++child) {
        if (match[child] == none || ambiguous[child]) continue;
        known.emplace_back(children_[child].at, candidates_[match[child]].second);
    }
    return known;
}

}  // namespace linkreport::pairing

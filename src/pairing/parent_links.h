// SPDX-License-Identifier: MIT
// The link that a macvlan, macvtap, ipvlan, ipvtap, VLAN or VXLAN stands
// on: in its own namespace, or in another one that its own namespace's nsid
// leads to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pairing/veth_pairs.h"
#include "rtnetlink/link_dump.h"

namespace linkreport::pairing {

// Whether `link` is of a kind that stands on a parent link.
bool hasParentKind(const rtnetlink::LinkRecord& link);

// The index of the parent of `link`, a link of a parent kind: IFLA_VXLAN_LINK
// for a VXLAN, IFLA_LINK for the others; 0 when it names none.
std::int64_t parentIndexOf(const rtnetlink::LinkRecord& link);

// "on NAME[ in network namespace INODE (LABEL)]".
struct ParentLink {
    std::string name;
    std::int64_t index = 0;
    // Set only when the parent is in another namespace.
    std::optional<std::uint64_t> namespaceInode{};
    // The parent's administrative state.
    bool up = false;
};
// "on a parent in another namespace": the nsid led to no namespace read, or
// to none that holds that index.
struct ParentElsewhere {};
// No parent line: the link is of no parent kind, or names no parent.
struct NoParent {};
using Parent = std::variant<NoParent, ParentLink, ParentElsewhere>;

// Each link's parent as far as its own namespace tells: found in `links`
// when it is there, ParentElsewhere for one numbered in another namespace.
std::vector<Parent> localParents(std::span<const rtnetlink::LinkRecord> links);

// The parents numbered in another namespace. Every namespace numbers its
// links from 1 and its nsids from 0, and an nsid read in a dump may have
// been given to another namespace by the time it is asked about, so a
// parent is named only when the namespace of the child, asked after both
// dumps were read, numbers one namespace, and one alone, as the child's
// IFLA_LINK_NETNSID says, and that namespace holds a link of that index.
class CrossNamespaceParents {
public:
    // Takes the links of namespace `space`, read after every namespace added
    // before it, and returns the earlier namespaces that hold a candidate
    // parent of one of its links, in the order found: `space` is to be
    // asked its number for each.
    std::vector<std::size_t> add(std::size_t space, std::span<const rtnetlink::LinkRecord> links);

    // The namespaces added after `space` that hold a candidate parent of
    // one of its links: `space` is to be asked its number for each.
    std::vector<std::size_t> laterCandidates(std::size_t space) const;

    // What the kernel answered when `asker` was asked its number for `target`.
    void setNumber(std::size_t asker, std::size_t target, std::int32_t nsid);

    // (child, parent) for every child whose parent is known.
    // `identified(space)` says whether a namespace is known by its inode; a
    // link in one that is not is no parent.
    std::vector<std::pair<LinkRef, LinkRef>> knownParents(
        const std::function<bool(std::size_t)>& identified) const;

private:
    struct Child {
        LinkRef at;
        std::int32_t linkNetnsId = 0;
    };

    std::vector<Child> children_;
    // Every link added, by index; and the children waiting for a parent of
    // each index.
    std::unordered_map<std::int64_t, std::vector<LinkRef>> linksByIndex_;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> childrenByParentIndex_;
    // (child, a link with its parent's index in another namespace).
    std::vector<std::pair<std::size_t, LinkRef>> candidates_;
    std::map<std::size_t, std::vector<std::size_t>> later_;
    std::map<std::pair<std::size_t, std::size_t>, std::int32_t> numbers_;
};

}  // namespace linkreport::pairing

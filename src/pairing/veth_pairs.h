// SPDX-License-Identifier: MIT
// Where the far end of each veth is: in the same namespace, by the links of
// that namespace alone, or in another one, confirmed from both sides.
#pragma once

#include <compare>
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

#include "rtnetlink/link_dump.h"

namespace linkreport::pairing {

// The last line of a veth's block: what is known of the link's other end.
// "Likely peer: NAME", a veth of the same namespace.
struct LocalPeer {
    std::string name;
    // Its administrative state.
    bool up = true;
};
// "Peer: NAME in network namespace INODE[ (LABEL)]", an end found in another
// namespace.
struct PeerInNamespace {
    std::string name;
    std::uint64_t namespaceInode = 0;
    // What the far namespace is known by (an owner, a mount path), already
    // escaped for the line; "" for none.
    std::string label{};
    // Its administrative state.
    bool up = true;
};
// "Peer likely in another namespace".
struct PeerUnknown {};
using PeerLine = std::variant<PeerUnknown, LocalPeer, PeerInNamespace>;

// The peer search over the links of one namespace. The kernel names each
// veth end's partner in the partner's IFLA_LINK, so a veth's peer is the
// first other veth in the list whose parent is this link. A link that
// carries a netnsid has its other end in another namespace, and its
// IFLA_LINK counts there: it neither has a peer in this list nor is one,
// however its indexes happen to collide with this namespace's. `links`
// must outlive the search.
class LocalPeers {
public:
    explicit LocalPeers(std::span<const rtnetlink::LinkRecord> links);

    // The peer of `link`, a veth of the list.
    PeerLine peerOf(const rtnetlink::LinkRecord& link) const;

    // The place in the list of the peer that peerOf names, if any.
    std::optional<std::size_t> likelyPeerOf(const rtnetlink::LinkRecord& link) const;

    // The place in the list of the peer of `link`, a veth of the list, where
    // the links alone prove it: `link`'s own IFLA_LINK names that peer too.
    std::optional<std::size_t> provenPeerOf(const rtnetlink::LinkRecord& link) const;

private:
    using Candidate = std::pair<std::int64_t, std::size_t>;

    // The links that can be the peer of `link`, in list order.
    std::span<const Candidate> candidatesFor(const rtnetlink::LinkRecord& link) const;

    std::span<const rtnetlink::LinkRecord> links_;
    // (parent index, list position) of every link that can be a peer,
    // ordered by parent index and, for one parent, by position.
    std::vector<Candidate> byParent_;
};

// Whether `link` is a veth whose other end is in another namespace.
bool endsInAnotherNamespace(const rtnetlink::LinkRecord& link);

// A link among those read: its namespace and its place in that namespace's
// links, the namespaces numbered in the order they were read. Peers,
// parents, masters and the links of findings are all named by one.
struct LinkRef {
    std::size_t space = 0;
    std::size_t link = 0;

    // NOLINTNEXTLINE(modernize-use-nullptr): see .clang-tidy
    friend auto operator<=>(const LinkRef&, const LinkRef&) = default;
};

// The veth pairs between namespaces. Indexes alone prove nothing, since
// every namespace numbers its links from 1, and an nsid read in a dump may
// have been given to another namespace by the time it is asked about. So
// two ends are a pair only when each one's IFLA_LINK is the other's index
// and each one's IFLA_LINK_NETNSID, asked of its own namespace after both
// dumps were read, is the other's namespace.
class CrossNamespacePairs {
public:
    // Takes the links of namespace `space`, read after every namespace added
    // before it, and returns those earlier namespaces that hold a candidate
    // partner of one of its ends, in the order found: `space` is to be asked
    // its number for each.
    std::vector<std::size_t> add(std::size_t space, std::span<const rtnetlink::LinkRecord> links);

    // The namespaces added after `space` that hold a candidate partner of one
    // of its ends, in the order found: `space` is to be asked its number for
    // each.
    std::vector<std::size_t> laterPartners(std::size_t space) const;

    // What the kernel answered when `asker` was asked its number for `target`.
    void setNumber(std::size_t asker, std::size_t target, std::int32_t nsid);

    // The pairs whose ends confirmed each other and no third end, the
    // earlier end first. `identified(space)` says whether a namespace is
    // known by its inode; an end in one that is not confirms nothing.
    std::vector<std::pair<LinkRef, LinkRef>> confirmedPairs(
        const std::function<bool(std::size_t)>& identified) const;

private:
    struct End {
        LinkRef at;
        std::optional<std::int32_t> linkNetnsId;
    };
    // A veth's own index and its IFLA_LINK, which for a pair that spans two
    // namespaces counts in the other one.
    struct EndKey {
        std::int64_t index = 0;
        std::int64_t parentIndex = 0;

        friend bool operator==(const EndKey&, const EndKey&) = default;
    };
    struct EndKeyHash {
        std::size_t operator()(const EndKey& key) const {
            return std::hash<std::int64_t>()(key.index) * 31U ^
                   std::hash<std::int64_t>()(key.parentIndex);
        }
    };

    // Whether `end`'s namespace numbers the namespace of `other` as `end`'s
    // record does.
    bool confirms(const End& end, const End& other,
                  const std::function<bool(std::size_t)>& identified) const;

    std::unordered_map<EndKey, std::vector<End>, EndKeyHash> ends_;
    // (an end read earlier, an end read later) that could be a pair.
    std::vector<std::pair<End, End>> candidates_;
    // (asking namespace, namespace asked about) to the asker's number for it.
    std::map<std::pair<std::size_t, std::size_t>, std::int32_t> numbers_;
};

// What the reading of one namespace says of the far ends of its veths.
struct ReadNamespace {
    // Its inode; none where nothing could tell it.
    std::optional<std::uint64_t> inode{};
    // Its links; none where they were not read whole.
    std::span<const rtnetlink::LinkRecord> links{};
    // For each link, its far end where CrossNamespacePairs confirmed it.
    std::span<const std::optional<PeerInNamespace>> remotePeers{};
};

// For each link of `spaces`, the far end of the veth pair that the reading
// proves: within one namespace, the proven local peer; across two, the end
// confirmed from both sides, at the index the link's IFLA_LINK names in the
// first namespace of that inode, and of the name it was confirmed with.
std::vector<std::vector<std::optional<LinkRef>>> provenPeers(std::span<const ReadNamespace> spaces);

// What one link is joined to, resolved once for every view and the
// findings.
struct LinkEnds {
    // Its master, from the same namespace's list.
    std::optional<LinkRef> master{};
    // What a veth's peer line says: its far end where both ends confirmed
    // each other (without a label), else what LocalPeers finds.
    PeerLine peer = PeerUnknown{};
    // Where the end that `peer` names is among the links read, if there.
    std::optional<LinkRef> peerAt{};
    // The far end the reading proves (see provenPeers).
    std::optional<LinkRef> provenPeer{};
};

// The ends of every link of `spaces`, in the same shape.
std::vector<std::vector<LinkEnds>> linkEnds(std::span<const ReadNamespace> spaces);

}  // namespace linkreport::pairing

// SPDX-License-Identifier: MIT
// The block of one link, written piece by piece as the report writes it, for
// any caller that has the link's addresses and knows its veth peer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pairing/veth_pairs.h"
#include "report/report.h"
#include "rtnetlink/address_dump.h"
#include "rtnetlink/link_dump.h"
#include "rtnetlink/query_error.h"
#include "styling/colour_profile.h"
#include "styling/style.h"

namespace linkreport::report {

// Renders for a fixed profile, or for the process-wide Styler's when none
// is given, so that the run's first styled piece makes the colour decision.
// The Styler decides once, so its profile is asked for once.
class Painter {
public:
    explicit Painter(std::optional<styling::ColourProfile> profile) : profile_(profile) {}

    // Appends `text` rendered in `style` to `out`.
    void append(std::string& out, const styling::Style& style, std::string_view text) const {
        styling::render(out, style, text, profile());
    }

    // Appends to `out` the part that `compose` appends to a string,
    // rendered in `style`. The part is composed in place, and taken out
    // and rendered only when rendering changes it.
    template <typename Compose>
    void appendComposed(std::string& out, const styling::Style& style, Compose compose) const {
        const std::size_t start = out.size();
        compose(out);
        const std::string_view composed = std::string_view(out).substr(start);
        if (styling::rendersAsItself(style, composed, profile())) return;
        const std::string text(composed);
        out.resize(start);
        styling::render(out, style, text, profile());
    }

private:
    styling::ColourProfile profile() const {
        if (!profile_) profile_ = styling::currentProfile();
        return *profile_;
    }

    mutable std::optional<styling::ColourProfile> profile_;
};

// Writes the lines of the report to `fd`, each piece handed over as soon as
// it is composed; or, made with a buffer, appends the same bytes to it for
// the caller to write when it chooses.
class BlockWriter {
public:
    BlockWriter(const ReportStyles& styles, int fd, Painter paint)
        : styles_(styles), fd_(fd), paint_(paint) {}
    BlockWriter(const ReportStyles& styles, std::string& buffer, Painter paint)
        : styles_(styles), buffer_(&buffer), paint_(paint) {}

    // The one line that stands for all blocks when the link dump failed.
    void writeLinkListError(const rtnetlink::QueryError& error) const;

    // The link line: name, hardware address, MTU and state.
    void writeLinkLine(const rtnetlink::LinkRecord& link) const;

    // One line per address, or the failure line alone; false after the
    // failure line, which ends the block there.
    bool writeAddressLines(std::span<const rtnetlink::AddressRecord> addresses,
                           const rtnetlink::MaybeError& error) const;

    // The same for the host view's records of both families: the IPv4
    // lines, then one line per IPv6 network, with the flags that mean
    // trouble ("tentative", "dadfailed", "deprecated") behind it.
    bool writeInetAddressLines(std::span<const rtnetlink::AddressRecord> addresses,
                               const rtnetlink::MaybeError& error) const;

    // "   State: STATE[ CAUSE]", for a link that is up and not working;
    // `cause` is already escaped.
    void writeStateLine(std::string_view state, std::string_view cause) const;

    // "   KIND[ ON]", for a link that stands on a parent: what it is
    // ("Macvlan interface", "VLAN 100") and where its parent is ("on eth0"),
    // already escaped.
    void writeParentLine(std::string_view kind, std::string_view on) const;

    // "   Master: NAME", the bridge, bond or VRF a link is a port of.
    void writeMasterLine(std::string_view master) const;

    // "   Bridge port: WORDS", for a bridge port that does not plainly
    // forward; `words` are ASCII.
    void writeBridgePortLine(std::string_view words) const;

    // The veth note and the peer line.
    void writeVethLines(const pairing::PeerLine& peer) const;

    // The blank line that closes a block.
    void endBlock() const;

    // The whole block of a link whose addresses are known: its link line,
    // its address lines, for a veth the veth lines with `peer`, and the
    // blank line.
    void writeBlock(const rtnetlink::LinkRecord& link,
                    std::span<const rtnetlink::AddressRecord> addresses,
                    const rtnetlink::MaybeError& error, const pairing::PeerLine& peer) const;

private:
    void writeAddressLine(const rtnetlink::AddressRecord& address) const;
    void emit(std::string_view piece) const;
    // Calls `compose` with the string to append one piece to, then hands the
    // piece over: written to the descriptor, or left in the caller's buffer.
    template <typename Compose>
    void emitComposed(Compose compose) const;

    const ReportStyles& styles_;
    int fd_ = -1;
    std::string* buffer_ = nullptr;
    Painter paint_;
    // Reused for every piece, so that once it has grown, composing a line
    // allocates nothing.
    mutable std::string piece_;
};

}  // namespace linkreport::report

// SPDX-License-Identifier: MIT
#include "report/blocks.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "report/output.h"
#include "report/text_forms.h"

namespace linkreport::report {

using rtnetlink::AddressRecord;
using rtnetlink::LinkRecord;

// Finds the likely local peer of a veth and composes the lines of a link's block. LocalPeers sorts
// its candidates once, and peerOf then answers by binary search. BlockWriter sends each piece
// through emit or emitComposed, which append to the caller's buffer if there is one and write to
// the descriptor otherwise. A block runs from the link line to the addresses, the veth lines and
// the blank line, and a failed address query ends it early. writeBlock follows that order itself;
// callers of the single methods must keep it.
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
    // Position 0 sorts before any other entry of the same parent, so the search lands on the
    // earliest candidate. With (3,1), (3,4) and (5,0), index 3 finds (3,1), hence links_[1]. Index
    // 4 lands on (5,0), which the parent test below turns away.
    const auto first = std::lower_bound(byParent_.begin(), byParent_.end(),
                                        std::pair<std::int64_t, std::size_t>{link.index, 0});
    if (first == byParent_.end() || first->first != link.index) return PeerUnknown{};
    return LocalPeer{links_[first->second].name};
}

void BlockWriter::emit(std::string_view piece) const {
    if (buffer_ != nullptr) {
        buffer_->append(piece);
    } else {
        writeAll(fd_, piece);
    }
}

// `compose` may only append: in buffer mode it is given the caller's whole text, earlier lines
// included. It must not call emitComposed itself, since in descriptor mode the inner call would
// clear the shared piece_. That sharing also means one writer cannot serve two threads at once,
// although its methods are const.
template <typename Compose>
void BlockWriter::emitComposed(Compose compose) const {
    if (buffer_ != nullptr) {
        compose(*buffer_);
        return;
    }
    piece_.clear();
    compose(piece_);
    writeAll(fd_, piece_);
}

void BlockWriter::writeLinkListError(const rtnetlink::QueryError& error) const {
    emit("Error listing links: " + error.text + "\n");
}

// The line goes out in four pieces. The name piece ends in a space and the address piece starts
// with one, so two spaces part them: "eth0  02:42:ac:11:00:02 1500 UP". Without a hardware
// address, three spaces stand before the MTU.
void BlockWriter::writeLinkLine(const LinkRecord& link) const {
    emitComposed([&](std::string& out) {
        paint_.part(out, styles_.headerStyle,
                    [&](std::string& text) { appendEscapedName(text, link.name); });
        out += ' ';
    });
    emitComposed([&](std::string& out) {
        paint_.part(out, styles_.addrStyle, [&](std::string& text) {
            text += ' ';
            appendHardwareAddressText(text, link.hardwareAddress);
        });
    });
    emitComposed([&](std::string& out) {
        paint_.part(out, styles_.addrStyle, [&](std::string& text) {
            text += ' ';
            appendDecimal(text, link.mtu);
        });
    });
    emitComposed([&](std::string& out) {
        out += ' ';
        if (link.up) {
            paint_.into(out, styles_.upStyle, "UP");
        } else {
            paint_.into(out, styles_.downStyle, "DOWN");
        }
        out += '\n';
    });
}

bool BlockWriter::writeAddressLines(std::span<const AddressRecord> addresses,
                                    const rtnetlink::MaybeError& error) const {
    // The error is tested first, so addresses that arrived along with one are not printed. An
    // empty list without an error prints nothing and still returns true.
    if (error) {
        emit("  Error getting addresses: " + error->text + "\n");
        return false;
    }
    for (const AddressRecord& address : addresses) {
        emitComposed([&](std::string& out) {
            out += "   ";
            paint_.part(out, styles_.ipStyle,
                        [&](std::string& text) { appendNetworkText(text, address.network); });
            out += '\n';
        });
    }
    return true;
}

// writeBlock does not write this line; a caller that wants it has to place it.
void BlockWriter::writeMasterLine(std::string_view master) const {
    emitComposed([&](std::string& out) {
        out += "   ";
        paint_.into(out, styles_.infoStyle, "Master:");
        out += ' ';
        appendEscapedName(out, master);
        out += '\n';
    });
}

void BlockWriter::writeVethLines(const PeerLine& peer) const {
    emitComposed([&](std::string& out) {
        out += "   ";
        paint_.into(out, styles_.infoStyle, "Veth interface");
        out += '\n';
    });
    emitComposed([&](std::string& out) {
        out += "   ";
        std::visit(
            [&](const auto& known) {
                using Known = std::decay_t<decltype(known)>;
                // The branches are chosen at compile time because PeerUnknown has no name to read;
                // an ordinary if would not compile for it.
                if constexpr (std::is_same_v<Known, LocalPeer>) {
                    paint_.into(out, styles_.infoStyle, "Likely peer:");
                    out += ' ';
                    appendEscapedName(out, known.name);
                } else if constexpr (std::is_same_v<Known, PeerInNamespace>) {
                    paint_.into(out, styles_.infoStyle, "Peer:");
                    out += ' ';
                    appendEscapedName(out, known.name);
                    out += " in network namespace ";
                    appendDecimal(out, known.namespaceInode);
                    if (!known.label.empty()) {
                        out += " (";
                        // Escaping the label again would double its escapes, turning "\x1b" into
                        // "\x5cx1b".
                        out += known.label;
                        out += ')';
                    }
                } else {
                    paint_.into(out, styles_.infoStyle, "Peer likely in another namespace");
                }
            },
            peer);
        out += '\n';
    });
}

void BlockWriter::endBlock() const {
    emit("\n");
}

void BlockWriter::writeBlock(const LinkRecord& link, std::span<const AddressRecord> addresses,
                             const rtnetlink::MaybeError& error, const PeerLine& peer) const {
    writeLinkLine(link);
    // After the failure line there is no blank line, so whatever is written next follows it
    // directly.
    if (!writeAddressLines(addresses, error)) return;
    // `peer` is read for veths only; for other kinds its value does not matter.
    if (link.kind == "veth") writeVethLines(peer);
    endBlock();
}

}  // namespace linkreport::report

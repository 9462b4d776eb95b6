// SPDX-License-Identifier: MIT
#include "report/blocks.h"

#include <string>
#include <type_traits>

#include "report/output.h"
#include "report/text_forms.h"

namespace linkreport::report {

using rtnetlink::AddressRecord;
using rtnetlink::LinkRecord;

PeerLine localPeer(const LinkRecord& link, std::span<const LinkRecord> links) {
    if (link.linkNetnsId) return PeerUnknown{};
    for (const LinkRecord& other : links) {
        if (other.index == link.index || other.linkNetnsId) continue;
        if (other.kind == "veth" && other.parentIndex == link.index) return LocalPeer{other.name};
    }
    return PeerUnknown{};
}

void BlockWriter::emit(std::string_view piece) const {
    if (buffer_ != nullptr) {
        buffer_->append(piece);
    } else {
        writeAll(fd_, piece);
    }
}

void BlockWriter::writeLinkListError(const rtnetlink::QueryError& error) const {
    emit("Error listing links: " + error.text + "\n");
}

void BlockWriter::writeLinkLine(const LinkRecord& link) const {
    emit(paint_(styles_.headerStyle, escapeName(link.name)) + " ");
    emit(paint_(styles_.addrStyle, " " + hardwareAddressText(link.hardwareAddress)));
    emit(paint_(styles_.addrStyle, " " + std::to_string(link.mtu)));
    const std::string state =
        link.up ? paint_(styles_.upStyle, "UP") : paint_(styles_.downStyle, "DOWN");
    emit(" " + state + "\n");
}

bool BlockWriter::writeAddressLines(std::span<const AddressRecord> addresses,
                                    const rtnetlink::MaybeError& error) const {
    if (error) {
        emit("  Error getting addresses: " + error->text + "\n");
        return false;
    }
    for (const AddressRecord& address : addresses) {
        emit("   " + paint_(styles_.ipStyle, networkText(address.network)) + "\n");
    }
    return true;
}

void BlockWriter::writeVethLines(const PeerLine& peer) const {
    emit("   " + paint_(styles_.infoStyle, "Veth interface") + "\n");
    const std::string line = std::visit(
        [&](const auto& known) -> std::string {
            using Known = std::decay_t<decltype(known)>;
            if constexpr (std::is_same_v<Known, LocalPeer>) {
                return paint_(styles_.infoStyle, "Likely peer:") + " " + escapeName(known.name);
            } else if constexpr (std::is_same_v<Known, PeerInNamespace>) {
                return paint_(styles_.infoStyle, "Peer:") + " " + escapeName(known.name) +
                       " in network namespace " + std::to_string(known.namespaceInode);
            } else {
                return paint_(styles_.infoStyle, "Peer likely in another namespace");
            }
        },
        peer);
    emit("   " + line + "\n");
}

void BlockWriter::endBlock() const {
    emit("\n");
}

void BlockWriter::writeBlock(const LinkRecord& link, std::span<const AddressRecord> addresses,
                             const rtnetlink::MaybeError& error, const PeerLine& peer) const {
    writeLinkLine(link);
    if (!writeAddressLines(addresses, error)) return;
    if (link.kind == "veth") writeVethLines(peer);
    endBlock();
}

}  // namespace linkreport::report

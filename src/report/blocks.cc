// SPDX-License-Identifier: MIT
#include "report/blocks.h"

#include <sys/socket.h>

#include <linux/if_addr.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "report/output.h"
#include "text/text_forms.h"

namespace linkreport::report {

using rtnetlink::AddressRecord;
using rtnetlink::LinkRecord;

void BlockWriter::emit(std::string_view piece) const {
    if (buffer_ != nullptr) {
        buffer_->append(piece);
    } else {
        // linkreport writes on whatever becomes of its output.
        (void)writeAll(fd_, piece);
    }
}

template <typename Compose>
void BlockWriter::emitComposed(Compose compose) const {
    if (buffer_ != nullptr) {
        compose(*buffer_);
        return;
    }
    piece_.clear();
    compose(piece_);
    (void)writeAll(fd_, piece_);
}

void BlockWriter::writeLinkListError(const rtnetlink::QueryError& error) const {
    emit(linkListErrorText(error) + "\n");
}

void BlockWriter::writeLinkLine(const LinkRecord& link) const {
    emitComposed([&](std::string& out) {
        paint_.appendComposed(out, styles_.headerStyle,
                              [&](std::string& text) { appendEscapedName(text, link.name); });
        out += ' ';
    });
    emitComposed([&](std::string& out) {
        paint_.appendComposed(out, styles_.addrStyle, [&](std::string& text) {
            text += ' ';
            appendHardwareAddressText(text, link.hardwareAddress);
        });
    });
    emitComposed([&](std::string& out) {
        paint_.appendComposed(out, styles_.addrStyle, [&](std::string& text) {
            text += ' ';
            appendDecimal(text, link.mtu);
        });
    });
    emitComposed([&](std::string& out) {
        out += ' ';
        if (link.up) {
            paint_.append(out, styles_.upStyle, "UP");
        } else {
            paint_.append(out, styles_.downStyle, "DOWN");
        }
        out += '\n';
    });
}

bool BlockWriter::writeAddressLines(std::span<const AddressRecord> addresses,
                                    const rtnetlink::MaybeError& error) const {
    if (error) {
        emit("  " + addressErrorText(*error) + "\n");
        return false;
    }
    for (const AddressRecord& address : addresses)
        writeAddressLine(address);
    return true;
}

bool BlockWriter::writeInetAddressLines(std::span<const AddressRecord> addresses,
                                        const rtnetlink::MaybeError& error) const {
    if (error) return writeAddressLines(addresses, error);
    for (const AddressRecord& address : addresses) {
        if (address.family == AF_INET) writeAddressLine(address);
    }
    static constexpr std::uint32_t troubles[] = {IFA_F_TENTATIVE, IFA_F_DADFAILED,
                                                 IFA_F_DEPRECATED};
    for (const AddressRecord& address : addresses) {
        if (address.family != AF_INET6) continue;
        emitComposed([&](std::string& out) {
            out += "   ";
            paint_.appendComposed(out, styles_.ipStyle, [&](std::string& text) {
                appendIpv6NetworkText(text, address.network);
            });
            for (const std::uint32_t flag : troubles) {
                if ((address.flags & flag) == 0) continue;
                paint_.appendComposed(out, styles_.downStyle, [&](std::string& text) {
                    text += ' ';
                    text += addressFlagName(flag);
                });
            }
            out += '\n';
        });
    }
    return true;
}

void BlockWriter::writeAddressLine(const AddressRecord& address) const {
    emitComposed([&](std::string& out) {
        out += "   ";
        paint_.appendComposed(out, styles_.ipStyle,
                              [&](std::string& text) { appendNetworkText(text, address.network); });
        out += '\n';
    });
}

void BlockWriter::writeStateLine(std::string_view state, std::string_view cause) const {
    emitComposed([&](std::string& out) {
        out += "   ";
        paint_.append(out, styles_.infoStyle, "State:");
        out += ' ';
        paint_.append(out, styles_.downStyle, state);
        out += cause;
        out += '\n';
    });
}

void BlockWriter::writeParentLine(std::string_view kind, std::string_view on) const {
    emitComposed([&](std::string& out) {
        out += "   ";
        paint_.append(out, styles_.infoStyle, kind);
        if (!on.empty()) {
            out += ' ';
            out += on;
        }
        out += '\n';
    });
}

void BlockWriter::writeMasterLine(std::string_view master) const {
    emitComposed([&](std::string& out) {
        out += "   ";
        paint_.append(out, styles_.infoStyle, "Master:");
        out += ' ';
        appendEscapedName(out, master);
        out += '\n';
    });
}

void BlockWriter::writeBridgePortLine(std::string_view words) const {
    emitComposed([&](std::string& out) {
        out += "   ";
        paint_.append(out, styles_.infoStyle, "Bridge port:");
        out += ' ';
        out += words;
        out += '\n';
    });
}

void BlockWriter::writeVethLines(const pairing::PeerLine& peer) const {
    emitComposed([&](std::string& out) {
        out += "   ";
        paint_.append(out, styles_.infoStyle, "Veth interface");
        out += '\n';
    });
    emitComposed([&](std::string& out) {
        out += "   ";
        std::visit(
            [&](const auto& known) {
                using Known = std::decay_t<decltype(known)>;
                if constexpr (std::is_same_v<Known, pairing::LocalPeer>) {
                    paint_.append(out, styles_.infoStyle, "Likely peer:");
                    out += ' ';
                    appendEscapedName(out, known.name);
                } else if constexpr (std::is_same_v<Known, pairing::PeerInNamespace>) {
                    paint_.append(out, styles_.infoStyle, "Peer:");
                    out += ' ';
                    appendEscapedName(out, known.name);
                    out += " in network namespace ";
                    appendDecimal(out, known.namespaceInode);
                    if (!known.label.empty()) {
                        out += " (";
                        out += known.label;
                        out += ')';
                    }
                } else {
                    paint_.append(out, styles_.infoStyle, "Peer likely in another namespace");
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
                             const rtnetlink::MaybeError& error,
                             const pairing::PeerLine& peer) const {
    writeLinkLine(link);
    if (!writeAddressLines(addresses, error)) return;
    if (link.kind == "veth") writeVethLines(peer);
    endBlock();
}

}  // namespace linkreport::report

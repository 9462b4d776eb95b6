// SPDX-License-Identifier: MIT
#include "hostreport/text_report.h"

#include <linux/if.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hostmodel/owner_lines.h"
#include "hostreport/host_styles.h"
#include "hostreport/host_texts.h"
#include "report/blocks.h"
#include "report/output.h"
#include "rtnetlink/query_error.h"
#include "styling/style.h"
#include "text/text_forms.h"

namespace linkreport::hostreport {
namespace {

// " in network namespace INODE[ (LABEL)]".
void appendNamespaceOf(std::string& out, std::uint64_t inode, const HostModel& model) {
    out += " in network namespace ";
    report::appendDecimal(out, inode);
    if (const std::string_view label = model.labelOf(inode); !label.empty()) {
        out += " (";
        out += label;
        out += ')';
    }
}

// The state of a link that is up and yet not working, with ", no carrier"
// where IFF_LOWER_UP is clear; none for one that works. Loopback and tun
// say UNKNOWN: they do not track a state, which is no trouble.
std::optional<std::string> troubleState(const rtnetlink::LinkRecord& link) {
    if (!link.up || link.operState == IF_OPER_UP || operStateName(link.operState) == "UNKNOWN")
        return std::nullopt;
    std::string state(operStateName(link.operState));
    if (!link.carrier) state += ", no carrier";
    return state;
}

// " (peer NAME[ in ...] is DOWN)" or " (parent NAME[ in ...] is DOWN)" where
// the far end or the parent is known to be down; "" otherwise.
std::string troubleCause(const std::optional<pairing::PeerLine>& peer,
                         const pairing::Parent& parent, const HostModel& model) {
    std::string cause;
    if (peer) {
        if (const auto* local = std::get_if<pairing::LocalPeer>(&*peer); local && !local->up) {
            cause = " (peer ";
            report::appendEscapedName(cause, local->name);
        } else if (const auto* far = std::get_if<pairing::PeerInNamespace>(&*peer);
                   far && !far->up) {
            cause = " (peer ";
            report::appendEscapedName(cause, far->name);
            appendNamespaceOf(cause, far->namespaceInode, model);
        }
    } else if (const auto* on = std::get_if<pairing::ParentLink>(&parent); on && !on->up) {
        cause = " (parent ";
        report::appendEscapedName(cause, on->name);
        if (on->namespaceInode) appendNamespaceOf(cause, *on->namespaceInode, model);
    }
    if (!cause.empty()) cause += " is DOWN)";
    return cause;
}

// What the parent line says a link is: "Macvlan interface", "VLAN 100",
// "VXLAN 42".
std::string parentKindWords(const rtnetlink::LinkRecord& link) {
    if (link.kind == "vlan") {
        std::string words = "VLAN";
        if (link.vlanId) {
            words += ' ';
            report::appendDecimal(words, *link.vlanId);
        }
        return words;
    }
    if (link.kind == "vxlan") {
        std::string words = "VXLAN";
        if (link.vni) {
            words += ' ';
            report::appendDecimal(words, *link.vni);
        }
        return words;
    }
    std::string words = link.kind;
    words[0] = static_cast<char>(words[0] - 'a' + 'A');
    return words + " interface";
}

// "on NAME[ in network namespace INODE[ (LABEL)]]", "on a parent in another
// namespace", or "" where the link names no parent.
std::string parentWhere(const pairing::Parent& parent, const HostModel& model) {
    if (std::holds_alternative<pairing::ParentElsewhere>(parent))
        return "on a parent in another namespace";
    const auto* on = std::get_if<pairing::ParentLink>(&parent);
    if (on == nullptr) return "";
    std::string where = "on ";
    report::appendEscapedName(where, on->name);
    if (on->namespaceInode) appendNamespaceOf(where, *on->namespaceInode, model);
    return where;
}

// Namespace `space` of the model.
void writeNamespace(const report::BlockWriter& writer, std::size_t space, const HostModel& model,
                    const Shown* shown) {
    const NamespaceReading& reading = model.reading.namespaces[space];
    const auto& links = reading.dump.links;
    if (links.error) {
        writer.writeLinkListError(*links.error);
        return;
    }
    const auto& addresses = reading.dump.addresses;
    // One address dump serves every link, so its failure is said once, and
    // the blocks follow without addresses.
    if (addresses.error && !links.links.empty()) {
        writer.writeAddressLines({}, addresses.error);
        writer.endBlock();
    }
    for (std::size_t i = 0; i < links.links.size(); ++i) {
        if (!showsLink(shown, space, i)) continue;
        const rtnetlink::LinkRecord& link = links.links[i];
        writer.writeLinkLine(link);
        if (!addresses.error) writer.writeInetAddressLines(addresses.addresses[i], {});
        const pairing::LinkEnds& ends = model.endsOf(space, i);
        std::optional<pairing::PeerLine> peer;
        if (link.kind == "veth") peer = ends.peer;
        const pairing::Parent& parent = parentOf(reading, i);
        if (const auto state = troubleState(link))
            writer.writeStateLine(*state, troubleCause(peer, parent, model));
        if (ends.master) writer.writeMasterLine(model.link(*ends.master).name);
        // A port that is down or has no carrier is always disabled, which its
        // State: line already says: only a working one's state tells more.
        if (link.bridgePort && link.up && link.carrier) {
            if (const std::string words = bridgePortWords(*link.bridgePort); !words.empty())
                writer.writeBridgePortLine(words);
        }
        if (peer) {
            writer.writeVethLines(*peer);
        } else if (pairing::hasParentKind(link)) {
            writer.writeParentLine(parentKindWords(link), parentWhere(parent, model));
        }
        writer.endBlock();
    }
}

}  // namespace

int writeHostReport(const HostModel& model, const report::ReportStyles& styles, int fd,
                    std::optional<styling::ColourProfile> profile, const Shown* shown) {
    // Sections are composed whole and written together once they reach
    // `writeSize`: fewer system calls, and no section split between writes.
    constexpr std::size_t writeSize = std::size_t{64} << 10U;
    const report::Painter paint(profile);
    const styling::Style headerStyle = styling::Style().withBold();
    const styling::Style ownersStyle = ownerStyle();
    std::string out;
    const report::BlockWriter writer(styles, out, paint);
    const netns::Discovery& discovery = model.discovery;
    const HostReading& reading = model.reading;
    for (std::size_t i = 0; i < reading.namespaces.size(); ++i) {
        if (!showsSpace(shown, i)) continue;
        const NamespaceReading& space = reading.namespaces[i];
        paint.append(out, headerStyle,
                     headerLine(discovery.namespaces[i], model.everyProcessSeen()));
        out += '\n';
        for (const owners::Owner& owner : space.owners) {
            out += "  ";
            paint.append(out, ownersStyle, ownerLine(owner));
            out += '\n';
        }
        if (space.enterError != 0) {
            out += "  ";
            out += enterErrorText(space.enterError);
            out += "\n\n";
        } else {
            writeNamespace(writer, i, model, shown);
        }
        if (out.size() >= writeSize) {
            if (const int error = report::writeAll(fd, out); error != 0) return error;
            out.clear();
        }
    }
    out += closingLines(model);
    return report::writeAll(fd, out);
}

int writeOutOfMemoryLine(int fd) noexcept {
    return report::writeAll(fd, "Error making the report: cannot allocate memory\n");
}

}  // namespace linkreport::hostreport

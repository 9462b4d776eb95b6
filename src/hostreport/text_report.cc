// SPDX-License-Identifier: MIT
#include "hostreport/text_report.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hostreport/host_texts.h"
#include "hostreport/owner_lines.h"
#include "report/blocks.h"
#include "report/output.h"
#include "rtnetlink/query_error.h"
#include "styling/style.h"

namespace linkreport::hostreport {
namespace {

// `labels` holds namespaceLabel of each namespace, by inode.
void writeNamespace(const report::BlockWriter& writer, const NamespaceReading& reading,
                    const std::unordered_map<std::uint64_t, std::string>& labels) {
    const auto& links = reading.dump.links;
    if (links.error) {
        writer.writeLinkListError(*links.error);
        return;
    }
    const auto& addresses = reading.dump.addresses;
    const pairing::LocalPeers peers(links.links);
    const std::vector<std::string_view> masters = masterNames(links.links);
    for (std::size_t i = 0; i < links.links.size(); ++i) {
        const rtnetlink::LinkRecord& link = links.links[i];
        writer.writeLinkLine(link);
        if (!writer.writeInetAddressLines(addresses.addresses[i], addresses.error)) continue;
        if (!masters[i].empty()) writer.writeMasterLine(masters[i]);
        if (link.kind == "veth") {
            pairing::PeerLine peer = peerOf(reading, peers, i);
            if (auto* far = std::get_if<pairing::PeerInNamespace>(&peer)) {
                if (const auto label = labels.find(far->namespaceInode); label != labels.end())
                    far->label = label->second;
            }
            writer.writeVethLines(peer);
        }
        writer.endBlock();
    }
}

}  // namespace

int writeHostReport(const netns::Discovery& discovery, const HostReading& reading,
                    const report::ReportStyles& styles, int fd,
                    std::optional<styling::ColourProfile> profile) {
    // Sections are composed whole and written together once they reach
    // `writeSize`: fewer system calls, and no section split between writes.
    constexpr std::size_t writeSize = std::size_t{64} << 10U;
    const report::Painter paint(profile);
    const styling::Style headerStyle = styling::Style().withBold();
    std::string out;
    const report::BlockWriter writer(styles, out, paint);
    std::unordered_map<std::uint64_t, std::string> labels;
    for (std::size_t i = 0; i < reading.namespaces.size(); ++i) {
        const netns::NetworkNamespace& space = discovery.namespaces[i];
        if (space.id) labels.emplace(space.id->inode, namespaceLabel(space, reading.namespaces[i]));
    }
    for (std::size_t i = 0; i < reading.namespaces.size(); ++i) {
        const NamespaceReading& space = reading.namespaces[i];
        paint.append(out, headerStyle,
                     headerLine(discovery.namespaces[i], discovery.allProcessesSeen));
        out += '\n';
        for (const owners::Owner& owner : space.owners) {
            out += "  ";
            out += ownerLine(owner);
            out += '\n';
        }
        if (space.enterError != 0) {
            out += "  Error entering namespace: ";
            out += rtnetlink::systemErrorText(space.enterError);
            out += "\n\n";
        } else {
            writeNamespace(writer, space, labels);
        }
        if (out.size() >= writeSize) {
            if (const int error = report::writeAll(fd, out); error != 0) return error;
            out.clear();
        }
    }
    if (discovery.error != 0) {
        out += "Error finding network namespaces: ";
        out += rtnetlink::systemErrorText(discovery.error);
        out += '\n';
    }
    out += notShownLines(discovery);
    return report::writeAll(fd, out);
}

int writeOutOfMemoryLine(int fd) noexcept {
    return report::writeAll(fd, "Error making the report: cannot allocate memory\n");
}

}  // namespace linkreport::hostreport

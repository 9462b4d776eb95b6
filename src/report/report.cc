// SPDX-License-Identifier: MIT
#include "report/report.h"

#include <sys/socket.h>

#include <optional>

#include "report/blocks.h"
#include "rtnetlink/address_dump.h"
#include "rtnetlink/link_dump.h"

namespace linkreport::report {

namespace {

using rtnetlink::LinkRecord;
using styling::Style;

// Every piece of the report is handed over as soon as it is composed, and
// each link's addresses are asked for after its link line is written, so a
// reader sees the link line before its address query is made.
void writeLinks(const BlockWriter& writer, rtnetlink::SocketCalls& kernel) {
    const rtnetlink::LinkList list = rtnetlink::listLinks(kernel);
    // Even the interrupted dump, which does come with records, may miss
    // links or show one twice; the report prints none of it.
    if (list.error) {
        writer.writeLinkListError(*list.error);
        return;
    }
    const pairing::LocalPeers peers(list.links);
    for (const LinkRecord& link : list.links) {
        writer.writeLinkLine(link);
        const rtnetlink::AddressList addresses = rtnetlink::listAddresses(link, AF_INET, kernel);
        if (!writer.writeAddressLines(addresses.addresses, addresses.error)) continue;
        if (link.kind == "veth") writer.writeVethLines(peers.peerOf(link));
        writer.endBlock();
    }
}

}  // namespace

ReportStyles reportStyles() {
    const Style empty;
    return ReportStyles{
        .headerStyle = empty.withBold().withForeground("63"),
        .ipStyle = empty.withForeground("203"),
        .upStyle = empty.withForeground("42"),
        .downStyle = empty.withForeground("196"),
        .addrStyle = empty.withFaint(),
        .infoStyle = empty.withForeground("33"),
    };
}

void writeReport(const ReportStyles& styles, rtnetlink::SocketCalls& kernel, int fd) {
    writeLinks(BlockWriter(styles, fd, Painter(std::nullopt)), kernel);
}

void writeReport(const ReportStyles& styles, rtnetlink::SocketCalls& kernel, int fd,
                 styling::ColourProfile profile) {
    writeLinks(BlockWriter(styles, fd, Painter(profile)), kernel);
}

}  // namespace linkreport::report

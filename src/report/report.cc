// SPDX-License-Identifier: MIT
#include "report/report.h"

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/output.h"
#include "report/text_forms.h"
#include "rtnetlink/address_dump.h"
#include "rtnetlink/link_dump.h"

namespace linkreport::report {

namespace {

using rtnetlink::LinkRecord;
using styling::ColourProfile;
using styling::Style;

// Renders for a fixed profile, or through the process-wide Styler when none
// is given, so that the run's first styled piece makes the colour decision.
class Painter {
public:
    explicit Painter(std::optional<ColourProfile> profile) : profile_(profile) {}

    std::string operator()(const Style& style, std::string_view text) const {
        return profile_ ? styling::render(style, text, *profile_) : styling::render(style, text);
    }

private:
    std::optional<ColourProfile> profile_;
};

// Every piece of the report is handed over as soon as it is composed, so a
// reader sees the link line before its address query is made.
class Report {
public:
    Report(const ReportStyles& styles, rtnetlink::SocketCalls& kernel, int fd, Painter paint)
        : styles_(styles), kernel_(kernel), fd_(fd), paint_(paint) {}

    void write() {
        const rtnetlink::LinkList list = rtnetlink::listLinks(kernel_);
        // Even the interrupted dump, which does come with records, may
        // miss links or show one twice; the report prints none of it.
        if (list.error) {
            writeAll(fd_, "Error listing links: " + list.error->text + "\n");
            return;
        }
        for (const LinkRecord& link : list.links)
            writeBlock(link, list.links);
    }

private:
    void writeBlock(const LinkRecord& link, const std::vector<LinkRecord>& links) {
        writeLinkLine(link);
        if (!writeAddressLines(link)) return;
        if (link.kind == "veth") {
            writeAll(fd_, "   " + paint_(styles_.infoStyle, "Veth interface") + "\n");
            writePeerLine(link, links);
        }
        writeAll(fd_, "\n");
    }

    void writeLinkLine(const LinkRecord& link) {
        writeAll(fd_, paint_(styles_.headerStyle, escapeName(link.name)) + " ");
        writeAll(fd_, paint_(styles_.addrStyle, " " + hardwareAddressText(link.hardwareAddress)));
        writeAll(fd_, paint_(styles_.addrStyle, " " + std::to_string(link.mtu)));
        const std::string state =
            link.up ? paint_(styles_.upStyle, "UP") : paint_(styles_.downStyle, "DOWN");
        writeAll(fd_, " " + state + "\n");
    }

    // False when the query failed, which ends the link's block.
    bool writeAddressLines(const LinkRecord& link) {
        const rtnetlink::AddressList list = rtnetlink::listAddresses(link, AF_INET, kernel_);
        if (list.error) {
            writeAll(fd_, "  Error getting addresses: " + list.error->text + "\n");
            return false;
        }
        for (const rtnetlink::AddressRecord& address : list.addresses) {
            writeAll(fd_, "   " + paint_(styles_.ipStyle, networkText(address.network)) + "\n");
        }
        return true;
    }

    // The kernel names each veth end's partner in the partner's IFLA_LINK,
    // so the peer is the first other veth whose parent is this link. A link
    // that carries a netnsid has its other end in another namespace, and its
    // IFLA_LINK counts there: it neither has a peer in this list nor is one,
    // however its indexes happen to collide with this namespace's.
    void writePeerLine(const LinkRecord& link, const std::vector<LinkRecord>& links) {
        if (!link.linkNetnsId) {
            for (const LinkRecord& other : links) {
                if (other.index == link.index || other.linkNetnsId) continue;
                if (other.kind == "veth" && other.parentIndex == link.index) {
                    writeAll(fd_, "   " + paint_(styles_.infoStyle, "Likely peer:") + " " +
                                      escapeName(other.name) + "\n");
                    return;
                }
            }
        }
        writeAll(fd_, "   " + paint_(styles_.infoStyle, "Peer likely in another namespace") + "\n");
    }

    const ReportStyles& styles_;
    rtnetlink::SocketCalls& kernel_;
    int fd_;
    Painter paint_;
};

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
    Report(styles, kernel, fd, Painter(std::nullopt)).write();
}

void writeReport(const ReportStyles& styles, rtnetlink::SocketCalls& kernel, int fd,
                 styling::ColourProfile profile) {
    Report(styles, kernel, fd, Painter(profile)).write();
}

}  // namespace linkreport::report

// SPDX-License-Identifier: MIT
#include "hostreport/brief_report.h"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hostreport/host_styles.h"
#include "hostreport/host_texts.h"
#include "report/blocks.h"
#include "report/output.h"
#include "styling/display_width.h"
#include "text/text_forms.h"

namespace linkreport::hostreport {
namespace {

enum class Paint { plain, name, up, down, owner, heading };

// One column of a line: its text, in `paint` up to `tail` and in
// `tailPaint` from there.
struct Cell {
    std::string text{};
    Paint paint = Paint::plain;
    std::size_t tail = std::string::npos;
    Paint tailPaint = Paint::plain;
};

constexpr std::size_t columns = 6;

struct Line {
    std::array<Cell, columns> cells{};
    // A line that says what could not be read of a namespace: its second
    // cell runs to the end and sets no width.
    bool fault = false;
};

bool knownByOwner(const HostModel& model, std::size_t space) {
    return !model.discovery.namespaces[space].current &&
           !model.reading.namespaces[space].owners.empty();
}

// What namespace `space` is known by: its label, else its inode.
Cell namespaceCell(const HostModel& model, std::size_t space) {
    Cell cell;
    if (!model.labels[space].empty()) {
        cell.text = model.labels[space];
        if (knownByOwner(model, space)) cell.paint = Paint::owner;
    } else if (const auto& id = model.discovery.namespaces[space].id) {
        report::appendDecimal(cell.text, id->inode);
    } else {
        cell.text = "unknown";
    }
    return cell;
}

// "NAME@WHERE" for an end in the namespace of inode `inode`, WHERE as that
// namespace's own lines name it.
Cell farCell(const HostModel& model, std::string_view name, std::uint64_t inode) {
    Cell cell;
    report::appendEscapedName(cell.text, name);
    cell.tail = cell.text.size() + 1;
    cell.text += '@';
    const std::optional<std::size_t> at = model.positionOf(inode);
    if (at) {
        const Cell where = namespaceCell(model, *at);
        cell.text += where.text;
        cell.tailPaint = where.paint;
    } else {
        report::appendDecimal(cell.text, inode);
    }
    return cell;
}

// A veth's peer, or the parent a link stands on; "" for neither.
Cell otherEndCell(const HostModel& model, std::size_t space, std::size_t i) {
    const rtnetlink::LinkRecord& link = model.reading.namespaces[space].dump.links.links[i];
    if (link.kind == "veth") {
        const pairing::PeerLine& peer = model.endsOf(space, i).peer;
        if (const auto* far = std::get_if<pairing::PeerInNamespace>(&peer))
            return farCell(model, far->name, far->namespaceInode);
        Cell cell;
        if (const auto* local = std::get_if<pairing::LocalPeer>(&peer)) {
            report::appendEscapedName(cell.text, local->name);
        } else {
            cell.text = "?";
        }
        return cell;
    }
    const pairing::Parent& parent = parentOf(model.reading.namespaces[space], i);
    if (const auto* on = std::get_if<pairing::ParentLink>(&parent)) {
        if (on->namespaceInode) return farCell(model, on->name, *on->namespaceInode);
        Cell cell;
        report::appendEscapedName(cell.text, on->name);
        return cell;
    }
    if (std::holds_alternative<pairing::ParentElsewhere>(parent)) return {"?"};
    return {};
}

Cell addressCell(std::span<const rtnetlink::AddressRecord> addresses) {
    Cell cell;
    for (const int family : {AF_INET, AF_INET6}) {
        for (const rtnetlink::AddressRecord& address : addresses) {
            if (address.family != family) continue;
            if (!cell.text.empty()) cell.text += ' ';
            if (family == AF_INET) {
                report::appendNetworkText(cell.text, address.network);
            } else {
                report::appendIpv6NetworkText(cell.text, address.network);
            }
        }
    }
    return cell;
}

void addNamespaceLines(std::vector<Line>& lines, const HostModel& model, std::size_t space,
                       const Shown* shown) {
    const NamespaceReading& reading = model.reading.namespaces[space];
    const Cell known = namespaceCell(model, space);
    const auto fault = [&](std::string text) {
        Line& line = lines.emplace_back();
        line.fault = true;
        line.cells[0] = known;
        line.cells[1].text = std::move(text);
    };
    if (reading.enterError != 0) return fault(enterErrorText(reading.enterError));
    const auto& links = reading.dump.links;
    if (links.error) return fault(report::linkListErrorText(*links.error));
    const auto& addresses = reading.dump.addresses;
    if (addresses.error && !links.links.empty()) fault(report::addressErrorText(*addresses.error));
    for (std::size_t i = 0; i < links.links.size(); ++i) {
        if (!showsLink(shown, space, i)) continue;
        const rtnetlink::LinkRecord& link = links.links[i];
        Line& line = lines.emplace_back();
        line.cells[0] = known;
        report::appendEscapedName(line.cells[1].text, link.name);
        line.cells[1].paint = Paint::name;
        const std::string_view state = operStateName(link.operState);
        line.cells[2] = {std::string(state), state == "UP"        ? Paint::up
                                             : state == "UNKNOWN" ? Paint::plain
                                                                  : Paint::down};
        if (const auto& master = model.endsOf(space, i).master)
            report::appendEscapedName(line.cells[3].text, model.link(*master).name);
        line.cells[4] = otherEndCell(model, space, i);
        if (!addresses.error) line.cells[5] = addressCell(addresses.addresses[i]);
    }
}

class LineWriter {
public:
    LineWriter(const report::ReportStyles& styles, const report::Painter& paint)
        : paint_(paint), styles_{styling::Style(), styles.headerStyle,
                                 styles.upStyle,   styles.downStyle,
                                 ownerStyle(),     styling::Style().withBold()} {}

    void append(std::string& out, const Line& line,
                const std::array<std::size_t, columns>& widths) const {
        std::size_t last = columns;
        while (last > 0 && line.cells[last - 1].text.empty())
            --last;
        if (line.fault) last = 2;
        for (std::size_t c = 0; c < last; ++c) {
            const Cell& cell = line.cells[c];
            const std::string_view text = cell.text;
            const std::string_view head = text.substr(0, std::min(cell.tail, text.size()));
            paintAs(out, cell.paint, head);
            if (head.size() < text.size()) paintAs(out, cell.tailPaint, text.substr(head.size()));
            if (c + 1 == last) break;
            out.append(widths[c] - styling::displayWidth(text) + 2, ' ');
        }
        out += '\n';
    }

private:
    void paintAs(std::string& out, Paint paint, std::string_view text) const {
        if (paint == Paint::plain) {
            out += text;
        } else {
            paint_.append(out, styles_[static_cast<std::size_t>(paint)], text);
        }
    }

    const report::Painter& paint_;
    std::array<styling::Style, 6> styles_;
};

}  // namespace

int writeHostBrief(const HostModel& model, const report::ReportStyles& styles, int fd,
                   BriefHeader header, std::optional<styling::ColourProfile> profile,
                   const Shown* shown) {
    std::vector<Line> lines;
    if (header == BriefHeader::yes) {
        Line& heading = lines.emplace_back();
        const std::array<std::string_view, columns> names{"NAMESPACE", "LINK",        "STATE",
                                                          "MASTER",    "PEER/PARENT", "ADDRESSES"};
        for (std::size_t c = 0; c < columns; ++c)
            heading.cells[c] = {std::string(names[c]), Paint::heading};
    }
    const std::size_t count = model.reading.namespaces.size();
    for (std::size_t space = 0; space < count; ++space) {
        if (showsSpace(shown, space)) addNamespaceLines(lines, model, space, shown);
    }
    std::array<std::size_t, columns> widths{};
    for (const Line& line : lines) {
        for (std::size_t c = 0; c < (line.fault ? 1 : columns); ++c)
            widths[c] = std::max(widths[c], styling::displayWidth(line.cells[c].text));
    }
    constexpr std::size_t writeSize = std::size_t{64} << 10U;
    const report::Painter paint(profile);
    const LineWriter writer(styles, paint);
    std::string out;
    for (const Line& line : lines) {
        writer.append(out, line, widths);
        if (out.size() >= writeSize) {
            if (const int error = report::writeAll(fd, out); error != 0) return error;
            out.clear();
        }
    }
    out += closingLines(model);
    return report::writeAll(fd, out);
}

}  // namespace linkreport::hostreport

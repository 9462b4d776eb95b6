// SPDX-License-Identifier: MIT
#include "hostreport/dot_report.h"

#include <sys/socket.h>

#include <linux/if.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "findings/findings.h"
#include "hostmodel/finding_texts.h"
#include "hostmodel/owner_lines.h"
#include "hostreport/host_texts.h"
#include "report/output.h"
#include "text/text_forms.h"

namespace linkreport::hostreport {
namespace {

// `text`, already escaped for a terminal, as a DOT quoted string: a
// backslash would start one of DOT's label escapes. Each of the line breaks
// the writer put in becomes `lineEnd`, DOT's \n (centred) or \l (left).
void appendQuoted(std::string& out, std::string_view text, std::string_view lineEnd = "\\n") {
    out += '"';
    for (const char c : text) {
        if (c == '\n') {
            out += lineEnd;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

std::string escapedName(std::string_view name) {
    std::string text;
    report::appendEscapedName(text, name);
    return text;
}

void appendNodeId(std::string& out, pairing::LinkRef at) {
    out += "\"l";
    report::appendDecimal(out, at.space);
    out += '_';
    report::appendDecimal(out, at.link);
    out += '"';
}

bool isLoopback(const rtnetlink::LinkRecord& link) {
    return link.name == "lo" && link.kind == "device";
}

bool isDown(const rtnetlink::LinkRecord& link) {
    return !link.up || (link.operState != IF_OPER_UP && operStateName(link.operState) != "UNKNOWN");
}

class GraphWriter {
public:
    GraphWriter(const HostModel& model, Loopbacks loopbacks, const Shown* shown)
        : model_(model), loopbacks_(loopbacks), shown_(shown) {
        for (std::size_t n = 0; n < model.findings.found.size(); ++n) {
            for (const pairing::LinkRef end : model.findings.found[n].ends)
                marks_[end].push_back(n + 1);
        }
    }

    std::string write() {
        out_ =
            "graph linkreport {\n"
            "  graph [rankdir=LR, compound=true, fontname=\"sans-serif\"];\n"
            "  node [shape=box, style=\"rounded\", fontname=\"sans-serif\", fontsize=10];\n"
            "  edge [fontname=\"sans-serif\", fontsize=9];\n";
        const auto& spaces = model_.reading.namespaces;
        for (std::size_t space = 0; space < spaces.size(); ++space) {
            if (showsSpace(shown_, space)) writeCluster(space);
        }
        for (std::size_t space = 0; space < spaces.size(); ++space) {
            if (showsSpace(shown_, space)) writeEdges(space);
        }
        writeLegend();
        out_ += "}\n";
        return std::move(out_);
    }

private:
    bool drawn(pairing::LinkRef at) const {
        if (!showsLink(shown_, at.space, at.link)) return false;
        const auto& links = model_.reading.namespaces[at.space].dump.links;
        if (links.error || at.link >= links.links.size()) return false;
        return loopbacks_ == Loopbacks::drawn || !isLoopback(links.links[at.link]);
    }

    // What namespace `space` is known by, then its owners, one a line.
    std::string clusterLabel(std::size_t space) const {
        const NamespaceReading& reading = model_.reading.namespaces[space];
        std::string label = "network namespace ";
        if (const auto& id = model_.discovery.namespaces[space].id) {
            report::appendDecimal(label, id->inode);
        } else {
            label += "unknown";
        }
        if (model_.discovery.namespaces[space].current) label += ", current";
        if (reading.owners.empty() && !model_.labels[space].empty() &&
            label.find("current") == std::string::npos) {
            label += '\n';
            label += model_.labels[space];
        }
        for (const owners::Owner& owner : reading.owners) {
            label += '\n';
            label += ownerLine(owner);
        }
        if (const auto fault = faultOf(reading)) {
            label += '\n';
            label += fault->reason;
        }
        return label;
    }

    // The escaped texts hold no newline of their own: each is the writer's.
    void appendLabel(std::string_view text) { appendQuoted(out_, text); }

    void writeNode(pairing::LinkRef at, std::string_view indent) {
        const rtnetlink::LinkRecord& link = model_.link(at);
        std::string label = escapedName(link.name);
        label += '\n';
        label += operStateName(link.operState);
        if (link.kind != "device") {
            label += ' ';
            label += escapedName(link.kind);
        }
        const auto& addresses = model_.reading.namespaces[at.space].dump.addresses;
        if (!addresses.error) {
            for (const int family : {AF_INET, AF_INET6}) {
                for (const rtnetlink::AddressRecord& address : addresses.addresses[at.link]) {
                    if (address.family != family) continue;
                    label += '\n';
                    if (family == AF_INET) {
                        report::appendNetworkText(label, address.network);
                    } else {
                        report::appendIpv6NetworkText(label, address.network);
                    }
                }
            }
        }
        const auto marks = marks_.find(at);
        if (marks != marks_.end()) {
            label += '\n';
            for (const std::size_t n : marks->second) {
                label += '[';
                report::appendDecimal(label, n);
                label += ']';
            }
        }
        out_ += indent;
        appendNodeId(out_, at);
        out_ += " [label=";
        appendLabel(label);
        if (marks != marks_.end()) {
            out_ += R"(, color="darkorange", penwidth=2)";
        } else if (isDown(link)) {
            out_ += R"(, color="red", fontcolor="red")";
        }
        if (link.kind == "bridge") out_ += ", style=\"rounded,bold\"";
        out_ += "];\n";
    }

    void writeCluster(std::size_t space) {
        out_ += "  subgraph \"cluster_";
        report::appendDecimal(out_, space);
        out_ += "\" {\n    label=";
        appendLabel(clusterLabel(space));
        out_ += ";\n    style=\"rounded\";\n";
        const auto& links = model_.reading.namespaces[space].dump.links;
        if (!links.error) {
            // A bridge and its ports are one group, so they are laid out together.
            std::map<std::size_t, std::vector<std::size_t>> ports;
            for (std::size_t i = 0; i < links.links.size(); ++i) {
                if (const auto& master = model_.endsOf(space, i).master)
                    ports[master->link].push_back(i);
            }
            for (std::size_t i = 0; i < links.links.size(); ++i) {
                const pairing::LinkRef at{space, i};
                if (!drawn(at) || model_.endsOf(space, i).master) continue;
                const auto group = ports.find(i);
                if (group == ports.end()) {
                    writeNode(at, "    ");
                    continue;
                }
                out_ += "    subgraph \"cluster_";
                report::appendDecimal(out_, space);
                out_ += '_';
                report::appendDecimal(out_, i);
                out_ += "\" {\n      label=\"\";\n      style=\"dashed\";\n";
                writeNode(at, "      ");
                for (const std::size_t port : group->second) {
                    if (drawn({space, port})) writeNode({space, port}, "      ");
                }
                out_ += "    }\n";
            }
            // Ports whose master is not drawn still stand on their own.
            for (std::size_t i = 0; i < links.links.size(); ++i) {
                const auto& master = model_.endsOf(space, i).master;
                if (master && drawn({space, i}) && !drawn(*master)) writeNode({space, i}, "    ");
            }
        }
        if (links.error || links.links.empty() ||
            model_.reading.namespaces[space].enterError != 0) {
            // An empty cluster is not drawn; this keeps the namespace in the picture.
            out_ += "    \"s";
            report::appendDecimal(out_, space);
            out_ += "\" [label=\"\", shape=point, style=invis];\n";
        }
        out_ += "  }\n";
    }

    void writeEdge(pairing::LinkRef from, pairing::LinkRef to, std::string_view attributes) {
        out_ += "  ";
        appendNodeId(out_, from);
        out_ += " -- ";
        appendNodeId(out_, to);
        out_ += " [";
        out_ += attributes;
        out_ += "];\n";
    }

    std::optional<pairing::LinkRef> parentAt(std::size_t space, std::size_t i) const {
        const auto* on =
            std::get_if<pairing::ParentLink>(&parentOf(model_.reading.namespaces[space], i));
        if (on == nullptr) return std::nullopt;
        std::size_t in = space;
        if (on->namespaceInode) {
            const auto at = model_.positionOf(*on->namespaceInode);
            if (!at) return std::nullopt;
            in = *at;
        }
        const auto& links = model_.reading.namespaces[in].dump.links;
        if (links.error) return std::nullopt;
        for (std::size_t k = 0; k < links.links.size(); ++k) {
            if (links.links[k].index == on->index) return pairing::LinkRef{in, k};
        }
        return std::nullopt;
    }

    void writeEdges(std::size_t space) {
        const auto& links = model_.reading.namespaces[space].dump.links;
        if (links.error) return;
        for (std::size_t i = 0; i < links.links.size(); ++i) {
            const pairing::LinkRef at{space, i};
            if (!drawn(at)) continue;
            const pairing::LinkEnds& ends = model_.endsOf(space, i);
            // Each pair once, from its earlier end.
            if (ends.provenPeer && at < *ends.provenPeer && drawn(*ends.provenPeer))
                writeEdge(at, *ends.provenPeer, R"(label="veth", penwidth=2)");
            if (ends.master && drawn(*ends.master))
                writeEdge(at, *ends.master, R"(style="dashed", label="master")");
            if (pairing::hasParentKind(links.links[i])) {
                if (const auto parent = parentAt(space, i); parent && drawn(*parent))
                    writeEdge(at, *parent, R"(style="dotted", label="parent")");
            }
        }
    }

    void writeLegend() {
        const auto& found = model_.findings.found;
        const std::string closing = closingLines(model_);
        if (found.empty() && closing.empty() && model_.withheldKinds().empty()) return;
        std::string legend;
        for (std::size_t n = 0; n < found.size(); ++n) {
            legend += '[';
            report::appendDecimal(legend, n + 1);
            legend += "] ";
            legend += findings::kindName(found[n].kind);
            legend += ": ";
            legend += findingMessage(model_, found[n]);
            legend += '\n';
        }
        if (!model_.withheldKinds().empty()) {
            legend += findings::withheldLine;
            legend += '\n';
        }
        legend += closing;
        out_ += "  \"legend\" [shape=note, fontsize=9, label=";
        appendQuoted(out_, legend, "\\l");
        out_ += "];\n";
    }

    const HostModel& model_;
    Loopbacks loopbacks_;
    const Shown* shown_;
    // The numbers in the legend of the findings that name each link.
    std::map<pairing::LinkRef, std::vector<std::size_t>> marks_;
    std::string out_;
};

}  // namespace

int writeHostDot(const HostModel& model, int fd, Loopbacks loopbacks, const Shown* shown) {
    return report::writeAll(fd, GraphWriter(model, loopbacks, shown).write());
}

}  // namespace linkreport::hostreport

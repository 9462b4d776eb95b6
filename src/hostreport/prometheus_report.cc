// SPDX-License-Identifier: MIT
#include "hostreport/prometheus_report.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <vector>

#include "hostmodel/exit_status.h"
#include "hostmodel/owner_lines.h"
#include "hostreport/host_texts.h"
#include "pairing/veth_pairs.h"
#include "report/output.h"
#include "rtnetlink/query_error.h"
#include "text/text_forms.h"

namespace linkreport::hostreport {
namespace {

using rtnetlink::LinkCounters;
using rtnetlink::LinkRecord;

// The counters of IFLA_STATS64, each a family of its own.
struct CounterFamily {
    std::string_view name;
    std::string_view help;
    std::uint64_t LinkCounters::*field;
};
constexpr CounterFamily counterFamilies[] = {
    {"linkreport_link_receive_bytes_total", "Bytes the link received.", &LinkCounters::rxBytes},
    {"linkreport_link_transmit_bytes_total", "Bytes the link sent.", &LinkCounters::txBytes},
    {"linkreport_link_receive_packets_total", "Packets the link received.",
     &LinkCounters::rxPackets},
    {"linkreport_link_transmit_packets_total", "Packets the link sent.", &LinkCounters::txPackets},
    {"linkreport_link_receive_errors_total", "Receive errors of the link.",
     &LinkCounters::rxErrors},
    {"linkreport_link_transmit_errors_total", "Transmit errors of the link.",
     &LinkCounters::txErrors},
    {"linkreport_link_receive_dropped_total", "Received packets the link dropped.",
     &LinkCounters::rxDropped},
    {"linkreport_link_transmit_dropped_total", "Packets to send that the link dropped.",
     &LinkCounters::txDropped},
};

constexpr std::string_view completeName = "linkreport_report_complete";
constexpr std::string_view completeHelp = "1 when everything was read, 0 for a partial report.";

// The exposition format's escapes for a label value. The report's texts
// hold no control byte, so the newline's is there for the format's sake.
void appendLabelValue(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
}

// One metric family: its HELP and TYPE lines, then its samples, each
// composed with sample(), label()... and value().
class Family {
public:
    Family(std::string_view name, std::string_view type, std::string_view help) : name_(name) {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }

    Family& sample() {
        text_ += name_;
        labelled_ = false;
        return *this;
    }

    // A label whose value is `text`, already in the report's escaped form.
    Family& label(std::string_view name, std::string_view text) {
        text_ += labelled_ ? ',' : '{';
        labelled_ = true;
        text_ += name;
        text_ += "=\"";
        appendLabelValue(text_, text);
        text_ += '"';
        return *this;
    }

    void value(std::uint64_t value) {
        if (labelled_) text_ += '}';
        text_ += ' ';
        report::appendDecimal(text_, value);
        text_ += '\n';
    }

    const std::string& text() const { return text_; }

private:
    std::string_view name_;
    std::string text_;
    bool labelled_ = false;
};

class MetricsWriter {
public:
    explicit MetricsWriter(const HostModel& model)
        : model_(model), discovery_(model.discovery), reading_(model.reading) {
        for (const CounterFamily& counter : counterFamilies)
            counters_.emplace_back(counter.name, "counter", counter.help);
    }

    std::string write() {
        for (std::size_t i = 0; i < discovery_.namespaces.size(); ++i)
            writeNamespace(i);
        writeFindings();
        writeNotShown();
        complete_.sample().value(model_.exitStatus == exitWhole ? 1 : 0);

        std::string out;
        for (const Family* family : {&namespaces_, &processes_, &owners_, &links_, &up_,
                                     &operState_, &carrier_, &mtu_, &carrierChanges_}) {
            out += family->text();
        }
        for (const Family& family : counters_)
            out += family.text();
        out += findingsFamily_.text();
        out += notShown_.text();
        out += complete_.text();
        return out;
    }

private:
    // The namespace's inode in decimal, or "" where it is not known.
    static std::string inodeText(const netns::NetworkNamespace& space) {
        std::string text;
        if (space.id) report::appendDecimal(text, space.id->inode);
        return text;
    }

    const std::string& escaped(std::string_view raw) {
        text_.clear();
        report::appendEscapedName(text_, raw);
        return text_;
    }

    const std::string& headerEscaped(std::string_view raw) {
        text_.clear();
        report::appendEscapedHeaderName(text_, raw);
        return text_;
    }

    void writeNamespace(std::size_t position) {
        const netns::NetworkNamespace& space = discovery_.namespaces[position];
        const NamespaceReading& reading = reading_.namespaces[position];
        const std::string netnsLabel = inodeText(space);
        namespaces_.sample().label("netns", netnsLabel);
        namespaces_.label(
            "path", space.mountPaths.empty() ? "" : headerEscaped(space.mountPaths.front().path));
        namespaces_.label("current", space.current ? "true" : "false").value(1);
        processes_.sample().label("netns", netnsLabel).value(space.processCount);

        // A container's pod is the first pod of its namespace; pods are
        // listed first.
        const owners::Owner* pod = nullptr;
        if (!reading.owners.empty() && owners::isPod(reading.owners.front().kind)) {
            pod = &reading.owners.front();
        }
        for (const owners::Owner& owner : reading.owners) {
            owners_.sample().label("netns", netnsLabel).label("kind", ownerKindName(owner.kind));
            owners_.label("id", headerEscaped(owner.id.empty() ? owner.uid : owner.id));
            owners_.label("name", headerEscaped(owner.name));
            owners_.label("pod_namespace", pod != nullptr ? headerEscaped(pod->podNamespace) : "");
            owners_.label("pod", pod != nullptr ? headerEscaped(pod->name) : "");
            // What the trust rule decided, as the owner line says it.
            std::string user;
            if (owner.user) report::appendDecimal(user, *owner.user);
            owners_.label("user", user).label("confirmed", owner.confirmed ? "true" : "false");
            owners_.value(1);
        }

        if (reading.enterError != 0 || reading.dump.links.error) return;
        writeLinks(netnsLabel, position);
    }

    void writeLinks(const std::string& netnsLabel, std::size_t space) {
        const NamespaceReading& reading = reading_.namespaces[space];
        const std::vector<LinkRecord>& links = reading.dump.links.links;
        for (std::size_t i = 0; i < links.size(); ++i) {
            const LinkRecord& link = links[i];
            const pairing::LinkEnds& ends = model_.endsOf(space, i);
            const std::string linkLabel = escaped(link.name);
            links_.sample().label("netns", netnsLabel).label("link", linkLabel);
            links_.label("kind", escaped(link.kind));
            links_.label("master", escaped(ends.master ? model_.link(*ends.master).name : ""));
            const pairing::PeerLine peer = link.kind == "veth" ? ends.peer : pairing::PeerUnknown{};
            if (const auto* far = std::get_if<pairing::PeerInNamespace>(&peer)) {
                std::string farLabel;
                report::appendDecimal(farLabel, far->namespaceInode);
                const auto found = model_.positionOf(far->namespaceInode);
                writePeer(farLabel, far->name, found ? &reading_.namespaces[*found] : nullptr);
            } else if (const auto* local = std::get_if<pairing::LocalPeer>(&peer)) {
                writePeer(netnsLabel, local->name, &reading);
            } else {
                links_.label("peer_netns", "").label("peer_link", "");
                links_.label("peer_owner_kind", "").label("peer_owner", "");
            }
            links_.value(1);
            up_.sample().label("netns", netnsLabel).label("link", linkLabel).value(link.up ? 1 : 0);
            operState_.sample().label("netns", netnsLabel).label("link", linkLabel);
            operState_.label("state", operStateLowerName(link.operState)).value(1);
            carrier_.sample().label("netns", netnsLabel).label("link", linkLabel);
            carrier_.value(link.carrier ? 1 : 0);
            mtu_.sample().label("netns", netnsLabel).label("link", linkLabel).value(link.mtu);
            carrierChanges_.sample().label("netns", netnsLabel).label("link", linkLabel);
            carrierChanges_.value(link.carrierChanges);
            if (link.counters) {
                for (std::size_t k = 0; k < counters_.size(); ++k) {
                    counters_[k].sample().label("netns", netnsLabel).label("link", linkLabel);
                    counters_[k].value((*link.counters).*counterFamilies[k].field);
                }
            }
        }
    }

    // The peer's labels: its namespace, its name and the first owner of
    // its namespace.
    void writePeer(const std::string& netnsLabel, std::string_view peerName,
                   const NamespaceReading* space) {
        links_.label("peer_netns", netnsLabel).label("peer_link", escaped(peerName));
        const owners::Owner* owner =
            space != nullptr && !space->owners.empty() ? &space->owners.front() : nullptr;
        links_.label("peer_owner_kind", owner != nullptr ? ownerKindName(owner->kind) : "");
        links_.label("peer_owner", owner != nullptr ? headerEscaped(ownerName(*owner)) : "");
    }

    // What names an owner in a label: its name, else its short ID (a pod's
    // UID).
    static std::string_view ownerName(const owners::Owner& owner) {
        if (!owner.name.empty()) return owner.name;
        if (!owner.id.empty()) return shortId(owner.id);
        return owner.uid;
    }

    // Every kind, in its order; where unseen holders may keep a namespace
    // alive, the kinds that would need them are not counted.
    void writeFindings() {
        using findings::FindingKind;
        const std::span<const FindingKind> withheld = model_.withheldKinds();
        for (int k = 0; k <= static_cast<int>(FindingKind::staleIpamLease); ++k) {
            const auto kind = static_cast<FindingKind>(k);
            if (std::find(withheld.begin(), withheld.end(), kind) != withheld.end()) continue;
            std::uint64_t count = 0;
            for (const findings::Finding& finding : model_.findings.found) {
                if (finding.kind == kind) ++count;
            }
            findingsFamily_.sample().label("kind", findings::kindName(kind)).value(count);
        }
    }

    // Every entry of the ledger, in the order of its labels.
    void writeNotShown() {
        std::vector<const NotShown*> entries;
        entries.reserve(model_.ledger.size());
        for (const NotShown& entry : model_.ledger)
            entries.push_back(&entry);
        std::sort(entries.begin(), entries.end(), [](const NotShown* a, const NotShown* b) {
            return std::pair(unseenName(a->what), std::string_view(a->reason)) <
                   std::pair(unseenName(b->what), std::string_view(b->reason));
        });
        for (const NotShown* entry : entries) {
            notShown_.sample().label("what", unseenName(entry->what));
            notShown_.label("reason", escaped(entry->reason)).value(entry->count);
        }
    }

    const HostModel& model_;
    const netns::Discovery& discovery_;
    const HostReading& reading_;
    // Reused for every escaped text.
    std::string text_;

    Family namespaces_{"linkreport_namespace_info", "gauge",
                       "A network namespace: its inode, its first mount path and whether "
                       "linkreport-all ran in it."};
    Family processes_{"linkreport_namespace_processes", "gauge",
                      "Processes found in the network namespace."};
    Family owners_{"linkreport_owner_info", "gauge",
                   "A container, pod or machine whose processes are in the network namespace."};
    Family links_{"linkreport_link_info", "gauge",
                  "A link, its master, and the far end of a veth with the first owner of its "
                  "namespace."};
    Family up_{"linkreport_link_up", "gauge", "Whether the link is administratively up."};
    Family operState_{"linkreport_link_oper_state_info", "gauge",
                      "The link's operational state (RFC 2863), as the kernel names it."};
    Family carrier_{"linkreport_link_carrier", "gauge", "Whether the link has a carrier."};
    Family mtu_{"linkreport_link_mtu_bytes", "gauge", "The link's MTU."};
    Family carrierChanges_{"linkreport_link_carrier_changes_total", "counter",
                           "Times the link's carrier went up or down."};
    // In the order of counterFamilies; a link whose counters were not read
    // has no series in them.
    std::vector<Family> counters_;
    Family findingsFamily_{"linkreport_findings", "gauge",
                           "Faults the reading proves, by kind (as --check lists them)."};
    Family notShown_{"linkreport_not_shown", "gauge",
                     "What could not be read, by kind and reason, and how often."};
    Family complete_{completeName, "gauge", completeHelp};
};

}  // namespace

int writeHostMetrics(const HostModel& model, int fd) {
    return report::writeAll(fd, MetricsWriter(model).write());
}

int writeOutOfMemoryMetrics(int fd) noexcept {
    // Pieces of static text, since nothing can be allocated.
    for (const std::string_view piece :
         {std::string_view("# HELP "), completeName, std::string_view(" "), completeHelp,
          std::string_view("\n# TYPE "), completeName, std::string_view(" gauge\n"), completeName,
          std::string_view(" 0\n")}) {
        if (const int error = report::writeAll(fd, piece); error != 0) return error;
    }
    return 0;
}

}  // namespace linkreport::hostreport

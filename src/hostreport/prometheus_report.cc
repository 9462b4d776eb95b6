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

#include "hostreport/exit_status.h"
#include "hostreport/host_texts.h"
#include "hostreport/owner_lines.h"
#include "pairing/veth_pairs.h"
#include "report/output.h"
#include "report/text_forms.h"
#include "rtnetlink/query_error.h"
#include "styling/utf8.h"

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

void appendHexByte(std::string& out, std::uint8_t byte) {
    constexpr std::string_view digits = "0123456789abcdef";
    out.push_back(digits[byte >> 4U]);
    out.push_back(digits[byte & 0xfU]);
}

// A label value: the raw text wherever it is well-formed UTF-8, as the node
// exporter's device label holds it, so that joins on it work; each other
// byte as the four characters \xHH; then the exposition format's escapes.
void appendLabelValue(std::string& out, std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const styling::Utf8Sequence sequence = styling::decodeUtf8(text, at);
        if (sequence.length == 0) {
            out += "\\\\x";
            appendHexByte(out, static_cast<std::uint8_t>(text[at]));
            ++at;
            continue;
        }
        for (const char c : text.substr(at, sequence.length)) {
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
        at += sequence.length;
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

    // A label whose value is `text`, raw.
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
    MetricsWriter(const HostModel& model, const MetricsStamp& stamp)
        : model_(model), stamp_(stamp), discovery_(model.discovery), reading_(model.reading) {
        for (const CounterFamily& counter : counterFamilies)
            counters_.emplace_back(counter.name, "counter", counter.help);
    }

    std::string write() {
        for (std::size_t i = 0; i < discovery_.namespaces.size(); ++i)
            writeNamespace(i);
        writeFindings();
        writeNotShown();
        complete_.sample().value(model_.exitStatus == exitWhole ? 1 : 0);
        lastSuccess_.sample().value(stamp_.timeSeconds);
        buildInfo_.sample().label("version", stamp_.version).value(1);

        std::string out;
        for (const Family* family : {&namespaces_, &processes_, &owners_, &links_, &up_,
                                     &operState_, &carrier_, &mtu_, &carrierChanges_}) {
            out += family->text();
        }
        for (const Family& family : counters_)
            out += family.text();
        // Whether it is complete comes last, so that a reader can tell a
        // whole file.
        for (const Family* family :
             {&findingsFamily_, &withheld_, &notShown_, &lastSuccess_, &buildInfo_, &complete_}) {
            out += family->text();
        }
        return out;
    }

private:
    // The namespace's inode in decimal, or "" where it is not known.
    static std::string inodeText(const netns::NetworkNamespace& space) {
        std::string text;
        if (space.id) report::appendDecimal(text, space.id->inode);
        return text;
    }

    void writeNamespace(std::size_t position) {
        const netns::NetworkNamespace& space = discovery_.namespaces[position];
        const NamespaceReading& reading = reading_.namespaces[position];
        const std::string netnsLabel = inodeText(space);
        namespaces_.sample().label("netns", netnsLabel);
        namespaces_.label("path", space.mountPaths.empty()
                                      ? ""
                                      : std::string_view(space.mountPaths.front().path));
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
            owners_.label("id", owner.id.empty() ? owner.uid : owner.id);
            owners_.label("name", owner.name);
            // Not "pod" or "namespace", which scrape configurations set.
            owners_.label("pod_namespace",
                          pod != nullptr ? std::string_view(pod->podNamespace) : "");
            owners_.label("pod_name", pod != nullptr ? std::string_view(pod->name) : "");
            // What the trust rule decided, as the owner line says it.
            std::string user;
            if (owner.user) report::appendDecimal(user, *owner.user);
            owners_.label("user", user).label("confirmed", owner.confirmed ? "true" : "false");
            owners_.value(1);
        }

        if (reading.enterError != 0 || reading.dump.links.error) return;
        writeLinks(netnsLabel, position);
    }

    void writeLinks(std::string_view netnsLabel, std::size_t space) {
        const NamespaceReading& reading = reading_.namespaces[space];
        const std::vector<LinkRecord>& links = reading.dump.links.links;
        for (std::size_t i = 0; i < links.size(); ++i) {
            const LinkRecord& link = links[i];
            const pairing::LinkEnds& ends = model_.endsOf(space, i);
            const std::string_view linkLabel = link.name;
            links_.sample().label("netns", netnsLabel).label("device", linkLabel);
            links_.label("kind", link.kind);
            links_.label("master",
                         ends.master ? std::string_view(model_.link(*ends.master).name) : "");
            const pairing::PeerLine peer = link.kind == "veth" ? ends.peer : pairing::PeerUnknown{};
            if (const auto* far = std::get_if<pairing::PeerInNamespace>(&peer)) {
                std::string farLabel;
                report::appendDecimal(farLabel, far->namespaceInode);
                writePeer(farLabel, far->name, model_.positionOf(far->namespaceInode));
            } else if (const auto* local = std::get_if<pairing::LocalPeer>(&peer)) {
                writePeer(netnsLabel, local->name, space);
            } else {
                links_.label("peer_netns", "").label("peer_link", "");
                links_.label("peer_owner_kind", "").label("peer_owner", "");
            }
            links_.value(1);
            up_.sample()
                .label("netns", netnsLabel)
                .label("device", linkLabel)
                .value(link.up ? 1 : 0);
            operState_.sample().label("netns", netnsLabel).label("device", linkLabel);
            operState_.label("state", operStateLowerName(link.operState)).value(1);
            carrier_.sample().label("netns", netnsLabel).label("device", linkLabel);
            carrier_.value(link.carrier ? 1 : 0);
            mtu_.sample().label("netns", netnsLabel).label("device", linkLabel).value(link.mtu);
            carrierChanges_.sample().label("netns", netnsLabel).label("device", linkLabel);
            carrierChanges_.value(link.carrierChanges);
            if (link.counters) {
                for (std::size_t k = 0; k < counters_.size(); ++k) {
                    counters_[k].sample().label("netns", netnsLabel).label("device", linkLabel);
                    counters_[k].value((*link.counters).*counterFamilies[k].field);
                }
            }
        }
    }

    // The peer's labels: its namespace, its name and the first owner of
    // its namespace, none in the program's own, as the text's "(current)":
    // a host-network container is not the far end of any veth.
    void writePeer(std::string_view netnsLabel, std::string_view peerName,
                   std::optional<std::size_t> space) {
        links_.label("peer_netns", netnsLabel).label("peer_link", peerName);
        const owners::Owner* owner = nullptr;
        if (space && !discovery_.namespaces[*space].current &&
            !reading_.namespaces[*space].owners.empty()) {
            owner = &reading_.namespaces[*space].owners.front();
        }
        links_.label("peer_owner_kind", owner != nullptr ? ownerKindName(owner->kind) : "");
        links_.label("peer_owner", owner != nullptr ? ownerName(*owner) : "");
    }

    // What names an owner in a label: its name, else its short ID (a pod's
    // UID); a pod's name after its Kubernetes namespace, since one name may
    // be in two.
    const std::string& ownerName(const owners::Owner& owner) {
        text_.clear();
        if (owner.kind == owners::Owner::Kind::kubernetesPod && !owner.name.empty() &&
            !owner.podNamespace.empty()) {
            text_ += owner.podNamespace;
            text_ += '/';
        }
        if (!owner.name.empty()) {
            text_ += owner.name;
        } else if (!owner.id.empty()) {
            text_ += shortId(owner.id);
        } else {
            text_ += owner.uid;
        }
        return text_;
    }

    // Every kind, in its order; where unseen holders may keep a namespace
    // alive, the kinds that would need them are not counted but said
    // withheld, so that every kind has a series.
    void writeFindings() {
        using findings::FindingKind;
        const std::span<const FindingKind> withheld = model_.withheldKinds();
        for (int k = 0; k <= static_cast<int>(FindingKind::staleIpamLease); ++k) {
            const auto kind = static_cast<FindingKind>(k);
            if (std::find(withheld.begin(), withheld.end(), kind) != withheld.end()) {
                withheld_.sample().label("kind", findings::kindName(kind)).value(1);
                continue;
            }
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
            notShown_.label("reason", entry->reason).value(entry->count);
        }
    }

    const HostModel& model_;
    const MetricsStamp& stamp_;
    const netns::Discovery& discovery_;
    const HostReading& reading_;
    // Reused for every owner's name.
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
    // Not "up": the node exporter's node_network_up is the operational state.
    Family up_{"linkreport_link_admin_up", "gauge", "Whether the link is administratively up."};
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
    Family withheld_{"linkreport_findings_withheld", "gauge",
                     "Kinds of finding not looked for, since some holder of a namespace was not "
                     "seen."};
    Family notShown_{"linkreport_not_shown", "gauge",
                     "What could not be read, by kind and reason, and how often."};
    Family complete_{completeName, "gauge", completeHelp};
    Family lastSuccess_{"linkreport_last_success_timestamp_seconds", "gauge",
                        "When the reading of this file ended, in seconds since the epoch."};
    Family buildInfo_{"linkreport_build_info", "gauge", "The version of linkreport-all."};
};

}  // namespace

int writeHostMetrics(const HostModel& model, int fd, const MetricsStamp& stamp) {
    return report::writeAll(fd, MetricsWriter(model, stamp).write());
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

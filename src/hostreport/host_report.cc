// SPDX-License-Identifier: MIT
#include "hostreport/host_report.h"

#include <sys/socket.h>

#include <linux/netlink.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "report/output.h"
#include "report/text_forms.h"
#include "rtnetlink/nsid_query.h"
#include "rtnetlink/query_error.h"
#include "styling/style.h"

namespace linkreport::hostreport {
namespace {

using netns::NetworkNamespace;
using rtnetlink::LinkRecord;

bool interrupted(const rtnetlink::MaybeError& error) {
    return error && error->interruptedDump;
}

// Everything read of one namespace before anything is written.
struct NamespaceReading {
    // The errno of entering it; 0 when it was read.
    int enterError = 0;
    NamespaceDump dump{};
    // For each link, its far end when that was found in another namespace.
    std::vector<std::optional<report::PeerInNamespace>> remotePeers{};
};

// A veth end among the namespaces read so far.
struct VethEnd {
    std::size_t space = 0;
    std::size_t link = 0;
};

// A veth's own index and its IFLA_LINK, which for a pair that spans two
// namespaces counts in the other one.
struct EndKey {
    std::int64_t index = 0;
    std::int64_t parentIndex = 0;

    friend bool operator==(const EndKey&, const EndKey&) = default;
};

struct EndKeyHash {
    std::size_t operator()(const EndKey& key) const {
        return std::hash<std::int64_t>()(key.index) * 31U ^
               std::hash<std::int64_t>()(key.parentIndex);
    }
};

bool reachesOut(const LinkRecord& link) {
    return link.kind == "veth" && link.linkNetnsId.has_value();
}

// Pairs the veths of each namespace, while this process is inside it, with
// the ends already read in the namespaces before it. Indexes alone prove
// nothing, since every namespace numbers its links from 1: a candidate is
// only a veth whose index is this end's IFLA_LINK and whose IFLA_LINK is
// this end's index, and it is taken once the kernel confirms that this
// namespace's number for the candidate's namespace is this end's
// IFLA_LINK_NETNSID. That names the far end's namespace, and an index is
// unique within a namespace, so the pair is found for both of its ends.
// Every pair has one end in the later namespace, so no namespace is ever
// entered again for this.
class PeerResolver {
public:
    PeerResolver(const netns::Discovery& discovery, std::vector<NamespaceReading>& readings)
        : discovery_(discovery), readings_(readings) {}

    // Called inside namespace `space` once it has been dumped there,
    // asking its questions on the same session, all at once.
    void pairWithEarlier(std::size_t space, rtnetlink::ExchangeSession& session) {
        NamespaceReading& reading = readings_[space];
        const auto& links = reading.dump.links;
        if (links.error) return;
        reading.remotePeers.resize(links.links.size());
        const auto numbers = numbersOfCandidates(links.links, session);
        for (std::size_t i = 0; i < links.links.size(); ++i) {
            const LinkRecord& link = links.links[i];
            const std::vector<VethEnd>* candidates = candidatesFor(link);
            if (candidates == nullptr) continue;
            for (const VethEnd& end : *candidates) {
                if (readings_[end.space].remotePeers[end.link]) continue;
                if (numbers.at(end.space) != link.linkNetnsId) continue;
                const LinkRecord& far = readings_[end.space].dump.links.links[end.link];
                reading.remotePeers[i] = {far.name, discovery_.namespaces[end.space].id.inode};
                readings_[end.space].remotePeers[end.link] = {
                    link.name, discovery_.namespaces[space].id.inode};
                break;
            }
        }
        for (std::size_t i = 0; i < links.links.size(); ++i) {
            const LinkRecord& link = links.links[i];
            if (reachesOut(link) && !reading.remotePeers[i]) {
                ends_[{link.index, link.parentIndex}].push_back({space, i});
            }
        }
    }

private:
    // The ends read so far that could be the far end of `link`.
    const std::vector<VethEnd>* candidatesFor(const LinkRecord& link) const {
        if (!reachesOut(link)) return nullptr;
        const auto found = ends_.find({link.parentIndex, link.index});
        return found == ends_.end() ? nullptr : &found->second;
    }

    // The number the namespace being visited gives each namespace that
    // holds a candidate for one of `links`; none where it has none or the
    // kernel could not say. Asked together, on one socket.
    std::unordered_map<std::size_t, std::optional<std::int32_t>> numbersOfCandidates(
        const std::vector<LinkRecord>& links, rtnetlink::ExchangeSession& session) const {
        std::unordered_map<std::size_t, std::optional<std::int32_t>> numbers;
        std::vector<std::size_t> spaces;
        for (const LinkRecord& link : links) {
            const std::vector<VethEnd>* candidates = candidatesFor(link);
            if (candidates == nullptr) continue;
            for (const VethEnd& end : *candidates) {
                if (readings_[end.space].remotePeers[end.link]) continue;
                if (numbers.try_emplace(end.space).second) spaces.push_back(end.space);
            }
        }
        if (spaces.empty()) return numbers;
        std::vector<int> handles;
        handles.reserve(spaces.size());
        for (const std::size_t other : spaces)
            handles.push_back(discovery_.namespaces[other].handle.get());
        const std::vector<rtnetlink::NsidAnswer> answers = rtnetlink::queryNsids(handles, session);
        for (std::size_t i = 0; i < spaces.size(); ++i) {
            if (!answers[i].error) numbers[spaces[i]] = answers[i].nsid;
        }
        return numbers;
    }

    const netns::Discovery& discovery_;
    std::vector<NamespaceReading>& readings_;
    std::unordered_map<EndKey, std::vector<VethEnd>, EndKeyHash> ends_;
};

// The order in which the namespaces are read: every other one in discovery
// order, then the current one. Each pair is confirmed inside whichever of
// its two namespaces is read later, and on a container host most pairs have
// one end in the current namespace, whose questions then share one socket.
std::vector<std::size_t> readingOrder(const netns::Discovery& discovery) {
    std::vector<std::size_t> order;
    order.reserve(discovery.namespaces.size());
    for (std::size_t i = 0; i < discovery.namespaces.size(); ++i) {
        if (!discovery.namespaces[i].current) order.push_back(i);
    }
    for (std::size_t i = 0; i < discovery.namespaces.size(); ++i) {
        if (discovery.namespaces[i].current) order.push_back(i);
    }
    return order;
}

std::vector<NamespaceReading> readAll(const netns::Discovery& discovery, const Enter& enter,
                                      rtnetlink::SocketCalls& kernel) {
    std::vector<NamespaceReading> readings(discovery.namespaces.size());
    PeerResolver resolver(discovery, readings);
    for (const std::size_t i : readingOrder(discovery)) {
        const NetworkNamespace& space = discovery.namespaces[i];
        // Every query made in a namespace goes over one socket, closed
        // before the process leaves it.
        const auto read = [&] {
            rtnetlink::ExchangeSession session(NETLINK_ROUTE, kernel);
            readings[i].dump = dumpNamespace(session);
            resolver.pairWithEarlier(i, session);
        };
        if (space.current) {
            read();
        } else if (const int result = enter(space.handle, read); result < 0) {
            readings[i].enterError = -result;
        }
    }
    return readings;
}

void writeNamespace(const report::BlockWriter& writer, const NamespaceReading& reading) {
    const auto& links = reading.dump.links;
    if (links.error) {
        writer.writeLinkListError(*links.error);
        return;
    }
    const auto& addresses = reading.dump.addresses;
    const report::LocalPeers peers(links.links);
    for (std::size_t i = 0; i < links.links.size(); ++i) {
        const LinkRecord& link = links.links[i];
        report::PeerLine peer = report::PeerUnknown{};
        if (reading.remotePeers[i]) {
            peer = *reading.remotePeers[i];
        } else if (link.kind == "veth") {
            peer = peers.peerOf(link);
        }
        writer.writeBlock(link, addresses.addresses[i], addresses.error, peer);
    }
}

}  // namespace

NamespaceDump dumpNamespace(rtnetlink::ExchangeSession& session) {
    NamespaceDump dump;
    while (dump.attempts < dumpAttempts) {
        ++dump.attempts;
        dump.links = rtnetlink::listLinks(session, rtnetlink::Counters::skipped);
        dump.addresses = {};
        if (dump.links.error && !interrupted(dump.links.error)) break;
        if (!dump.links.error) {
            dump.addresses = rtnetlink::listAddressesByLink(dump.links.links, AF_INET, session);
            if (!interrupted(dump.addresses.error)) break;
        }
    }
    return dump;
}

std::string headerLine(const NetworkNamespace& space) {
    std::string line = "Network namespace ";
    line += std::to_string(space.id.inode);
    if (space.current) line += ", current";
    for (const std::string& path : space.mountPaths) {
        line += ", ";
        report::appendEscapedHeaderName(line, path);
    }
    line += ':';
    if (space.processCount == 0) return line + " no processes";
    const char* separator = "";
    for (const netns::ProcessEntry& process : space.lowestProcesses) {
        line += separator;
        line += " pid ";
        line += std::to_string(process.pid);
        line += " (";
        report::appendEscapedHeaderName(line, process.comm);
        line += ')';
        separator = ",";
    }
    if (space.processCount > space.lowestProcesses.size()) {
        line += " and ";
        line += std::to_string(space.processCount - space.lowestProcesses.size());
        line += " more";
    }
    return line;
}

std::string notShownLine(const netns::Discovery& discovery) {
    if (discovery.uninspectedProcesses == 0) return "";
    return "Not shown: the network namespaces of " +
           std::to_string(discovery.uninspectedProcesses) +
           " processes that could not be inspected (" +
           rtnetlink::systemErrorText(discovery.uninspectedError) + ")\n";
}

void writeHostReport(const netns::Discovery& discovery, const Enter& enter,
                     rtnetlink::SocketCalls& kernel, const report::ReportStyles& styles, int fd,
                     std::optional<styling::ColourProfile> profile) {
    const std::vector<NamespaceReading> readings = readAll(discovery, enter, kernel);

    // Everything was read before the first byte is written, so nothing is
    // gained by handing lines over one at a time: the sections are composed
    // whole and written together, a write whenever they reach `writeSize`,
    // which spares a host with thousands of links as many system calls and
    // never splits a section. The profile is settled once for all of them.
    constexpr std::size_t writeSize = std::size_t{64} << 10U;
    const report::Painter paint(profile);
    const styling::Style headerStyle = styling::Style().withBold();
    std::string out;
    const report::BlockWriter writer(styles, out, paint);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        paint.into(out, headerStyle, headerLine(discovery.namespaces[i]));
        out += '\n';
        if (readings[i].enterError != 0) {
            out += "  Error entering namespace: ";
            out += rtnetlink::systemErrorText(readings[i].enterError);
            out += "\n\n";
        } else {
            writeNamespace(writer, readings[i]);
        }
        if (out.size() >= writeSize) {
            report::writeAll(fd, out);
            out.clear();
        }
    }
    out += notShownLine(discovery);
    report::writeAll(fd, out);
}

}  // namespace linkreport::hostreport

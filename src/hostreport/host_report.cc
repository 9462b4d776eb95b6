// SPDX-License-Identifier: MIT
#include "hostreport/host_report.h"

#include <sys/socket.h>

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
    PeerResolver(const netns::Discovery& discovery, std::vector<NamespaceReading>& readings,
                 rtnetlink::SocketCalls& kernel)
        : discovery_(discovery), readings_(readings), kernel_(kernel) {}

    // Called inside namespace `space` once it has been dumped.
    void pairWithEarlier(std::size_t space) {
        NamespaceReading& reading = readings_[space];
        const auto& links = reading.dump.links;
        if (links.error) return;
        reading.remotePeers.resize(links.links.size());
        nsidOf_.clear();
        for (std::size_t i = 0; i < links.links.size(); ++i) {
            const LinkRecord& link = links.links[i];
            if (!reachesOut(link)) continue;
            const auto candidates = ends_.find({link.parentIndex, link.index});
            if (candidates == ends_.end()) continue;
            for (const VethEnd& end : candidates->second) {
                if (readings_[end.space].remotePeers[end.link]) continue;
                if (numberOf(end.space) != link.linkNetnsId) continue;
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
    // The number this namespace gives namespace `space`, asked once per
    // visit; none when it has none or the kernel could not say.
    std::optional<std::int32_t> numberOf(std::size_t space) {
        auto known = nsidOf_.find(space);
        if (known == nsidOf_.end()) {
            const auto answer =
                rtnetlink::queryNsid(discovery_.namespaces[space].handle.get(), kernel_);
            known = nsidOf_.emplace(space, answer.error ? std::nullopt : answer.nsid).first;
        }
        return known->second;
    }

    const netns::Discovery& discovery_;
    std::vector<NamespaceReading>& readings_;
    rtnetlink::SocketCalls& kernel_;
    std::unordered_map<EndKey, std::vector<VethEnd>, EndKeyHash> ends_;
    std::unordered_map<std::size_t, std::optional<std::int32_t>> nsidOf_;
};

std::vector<NamespaceReading> readAll(const netns::Discovery& discovery, const Enter& enter,
                                      rtnetlink::SocketCalls& kernel) {
    std::vector<NamespaceReading> readings(discovery.namespaces.size());
    PeerResolver resolver(discovery, readings, kernel);
    for (std::size_t i = 0; i < discovery.namespaces.size(); ++i) {
        const NetworkNamespace& space = discovery.namespaces[i];
        const auto read = [&] {
            readings[i].dump = dumpNamespace(kernel);
            resolver.pairWithEarlier(i);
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
    for (std::size_t i = 0; i < links.links.size(); ++i) {
        const LinkRecord& link = links.links[i];
        report::PeerLine peer = report::PeerUnknown{};
        if (reading.remotePeers[i]) {
            peer = *reading.remotePeers[i];
        } else if (link.kind == "veth") {
            peer = report::localPeer(link, links.links);
        }
        writer.writeBlock(link, addresses.addresses[i], addresses.error, peer);
    }
}

}  // namespace

NamespaceDump dumpNamespace(rtnetlink::SocketCalls& kernel) {
    NamespaceDump dump;
    while (dump.attempts < dumpAttempts) {
        ++dump.attempts;
        dump.links = rtnetlink::listLinks(kernel);
        dump.addresses = {};
        if (dump.links.error && !interrupted(dump.links.error)) break;
        if (!dump.links.error) {
            dump.addresses = rtnetlink::listAddressesByLink(dump.links.links, AF_INET, kernel);
            if (!interrupted(dump.addresses.error)) break;
        }
    }
    return dump;
}

std::string headerLine(const NetworkNamespace& space) {
    std::string line = "Network namespace " + std::to_string(space.id.inode);
    if (space.current) line += ", current";
    for (const std::string& path : space.mountPaths)
        line += ", " + report::escapeName(path);
    line += ":";
    if (space.processCount == 0) return line + " no processes";
    const char* separator = "";
    for (const netns::ProcessEntry& process : space.lowestProcesses) {
        line += separator;
        line +=
            " pid " + std::to_string(process.pid) + " (" + report::escapeName(process.comm) + ")";
        separator = ",";
    }
    if (space.processCount > space.lowestProcesses.size()) {
        line +=
            " and " + std::to_string(space.processCount - space.lowestProcesses.size()) + " more";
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
    // gained by handing lines over one at a time: each namespace's section
    // is composed whole and written at once, which spares a host with
    // thousands of links as many system calls.
    const report::Painter paint(profile);
    const styling::Style headerStyle = styling::Style().withBold();
    std::string section;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        section.clear();
        const report::BlockWriter writer(styles, section, paint);
        section += paint(headerStyle, headerLine(discovery.namespaces[i]));
        section += '\n';
        if (readings[i].enterError != 0) {
            section += "  Error entering namespace: " +
                       rtnetlink::systemErrorText(readings[i].enterError) + "\n\n";
        } else {
            writeNamespace(writer, readings[i]);
        }
        report::writeAll(fd, section);
    }
    report::writeAll(fd, notShownLine(discovery));
}

}  // namespace linkreport::hostreport

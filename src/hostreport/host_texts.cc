// SPDX-License-Identifier: MIT
#include "hostreport/host_texts.h"

#include <cstdint>
#include <iterator>
#include <map>
#include <unordered_map>

#include "hostreport/owner_lines.h"
#include "report/text_forms.h"
#include "rtnetlink/query_error.h"

namespace linkreport::hostreport {
namespace {

// "N process" or "N processes", and the like.
void appendCount(std::string& out, std::size_t count, std::string_view one, std::string_view many) {
    report::appendDecimal(out, count);
    out += ' ';
    out += count == 1 ? one : many;
}

}  // namespace

std::string headerLine(const netns::NetworkNamespace& space, bool allProcessesSeen) {
    std::string line = "Network namespace ";
    if (space.id) {
        report::appendDecimal(line, space.id->inode);
    } else {
        line += "unknown";
    }
    if (space.current) line += ", current";
    for (const netns::MountPath& mount : space.mountPaths) {
        line += ", ";
        report::appendEscapedHeaderName(line, mount.path);
        if (mount.mountNamespaceOf) {
            line += " (mount namespace of pid ";
            report::appendDecimal(line, static_cast<std::uint64_t>(*mount.mountNamespaceOf));
            line += ')';
        }
    }
    line += ':';
    // Where some process was not seen, one of them may be here.
    if (space.processCount == 0)
        return line + (allProcessesSeen ? " no processes" : " no processes seen");
    const char* separator = "";
    for (const netns::ProcessEntry& process : space.lowestProcesses) {
        line += separator;
        line += " pid ";
        report::appendDecimal(line, static_cast<std::uint64_t>(process.pid));
        line += " (";
        report::appendEscapedHeaderName(line, process.comm);
        line += ')';
        separator = ",";
    }
    if (space.processCount > space.lowestProcesses.size()) {
        line += " and ";
        report::appendDecimal(line, space.processCount - space.lowestProcesses.size());
        line += " more";
    }
    if (!allProcessesSeen) line += "; some processes not seen";
    return line;
}

std::string enterErrorText(int error) {
    return "Error entering namespace: " + rtnetlink::systemErrorText(error);
}

std::string discoveryErrorText(int error) {
    return "Error finding network namespaces: " + rtnetlink::systemErrorText(error);
}

std::string notShownLines(const netns::Discovery& discovery) {
    const netns::Uninspected& uninspected = discovery.uninspected;
    std::string lines;
    const auto add = [&lines](const std::map<int, std::size_t>& counts, std::string_view before,
                              std::string_view one, std::string_view many, std::string_view after) {
        for (const auto& [error, count] : counts) {
            lines += "Not shown: ";
            lines += before;
            appendCount(lines, count, one, many);
            lines += after;
            lines += " (";
            lines += rtnetlink::systemErrorText(error);
            lines += ")\n";
        }
    };
    add(uninspected.processes, "the network namespaces of ", "process", "processes",
        " that could not be inspected");
    add(uninspected.scans, "any network namespaces held by the threads or descriptors of ",
        "process", "processes", " that could not be scanned");
    add(uninspected.mounts, "any network namespaces behind ", "mount or mount table",
        "mounts or mount tables", " that could not be read");
    add(uninspected.sockets, "any network namespaces held by ", "socket", "sockets",
        " that could not be copied");
    if (uninspected.mountTablesPastBudget != 0) {
        lines += "Not shown: any network namespaces behind ";
        appendCount(lines, uninspected.mountTablesPastBudget, "mount table", "mount tables");
        lines += ", past the 64 MiB read budget for mount tables\n";
    }
    if (discovery.childPidNamespace) lines += childPidNamespaceLine;
    return lines;
}

std::string unnamedOwnerLines(const owners::UnnamedOwners& unnamed) {
    std::string lines;
    const auto add = [&lines](const std::map<int, std::size_t>& counts, std::string_view after) {
        for (const auto& [error, count] : counts) {
            lines += "Not shown: the names of ";
            appendCount(lines, count, "owner", "owners");
            lines += after;
            lines += " (";
            lines += rtnetlink::systemErrorText(error);
            lines += ")\n";
        }
    };
    add(unnamed.unverified, " whose cgroups could not be verified");
    add(unnamed.unreadable, " whose runtime files could not be read");
    if (unnamed.pastBudget != 0) {
        lines += "Not shown: the names of ";
        appendCount(lines, unnamed.pastBudget, "owner", "owners");
        lines += ", past the 64 MiB read budget for runtime files\n";
    }
    return lines;
}

std::string namespaceLabel(const netns::NetworkNamespace& space, const NamespaceReading& reading) {
    if (space.current) return "current";
    if (!reading.owners.empty()) return ownerLine(reading.owners.front());
    std::string label;
    if (!space.mountPaths.empty())
        report::appendEscapedHeaderName(label, space.mountPaths.front().path);
    return label;
}

std::string_view operStateName(std::uint8_t operState) {
    // IF_OPER_UNKNOWN (0) to IF_OPER_UP (6), RFC 2863's states.
    static constexpr std::string_view names[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN",
                                                 "TESTING", "DORMANT",    "UP"};
    return operState < std::size(names) ? names[operState] : names[0];
}

const pairing::Parent& parentOf(const NamespaceReading& reading, std::size_t i) {
    static const pairing::Parent none = pairing::NoParent{};
    return i < reading.parents.size() ? reading.parents[i] : none;
}

std::vector<std::string> findingLabels(const netns::Discovery& discovery,
                                       const HostReading& reading) {
    std::vector<std::string> labels;
    labels.reserve(reading.namespaces.size());
    for (std::size_t i = 0; i < reading.namespaces.size(); ++i) {
        const netns::NetworkNamespace& space = discovery.namespaces[i];
        labels.push_back(space.current ? std::string("current")
                                       : namespaceLabel(space, reading.namespaces[i]));
    }
    return labels;
}

pairing::PeerLine peerOf(const NamespaceReading& reading, const pairing::LocalPeers& peers,
                         std::size_t i) {
    if (const auto& remote = reading.remotePeers[i]) return *remote;
    return peers.peerOf(reading.dump.links.links[i]);
}

std::vector<std::string_view> masterNames(const std::vector<rtnetlink::LinkRecord>& links) {
    std::vector<std::string_view> names(links.size());
    std::unordered_map<std::int64_t, std::size_t> byIndex;
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (links[i].masterIndex == 0) continue;
        if (byIndex.empty()) {
            byIndex.reserve(links.size());
            for (std::size_t k = 0; k < links.size(); ++k)
                byIndex.emplace(links[k].index, k);
        }
        const auto master = byIndex.find(links[i].masterIndex);
        if (master != byIndex.end()) names[i] = links[master->second].name;
    }
    return names;
}

}  // namespace linkreport::hostreport

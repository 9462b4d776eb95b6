// SPDX-License-Identifier: MIT
#include "hostreport/host_texts.h"

#include <linux/if_bridge.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <map>

#include "rtnetlink/query_error.h"
#include "text/text_forms.h"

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

std::string notShownLine(const NotShown& entry) {
    if (saidInItsNamespace(entry.what)) return "";
    if (entry.what == Unseen::discovery) return discoveryErrorText(entry.error) + '\n';
    if (entry.what == Unseen::pidNamespaces) return std::string(childPidNamespaceLine);
    struct Form {
        std::string_view before, one, many, after;
    };
    Form form;
    switch (entry.what) {
        case Unseen::processes:
            form = {"the network namespaces of ", "process", "processes",
                    " that could not be inspected"};
            break;
        case Unseen::scans:
            form = {"any network namespaces held by the threads or descriptors of ", "process",
                    "processes", " that could not be scanned"};
            break;
        case Unseen::mounts:
            form = {"any network namespaces behind ", "mount or mount table",
                    "mounts or mount tables", " that could not be read"};
            break;
        case Unseen::sockets:
            form = {"any network namespaces held by ", "socket", "sockets",
                    " that could not be copied"};
            break;
        case Unseen::ownerCgroups:
            form = {"the names of ", "owner", "owners", " whose cgroups could not be verified"};
            break;
        case Unseen::ownerFiles:
            form = {"the names of ", "owner", "owners", " whose runtime files could not be read"};
            break;
        case Unseen::mountBudget:
            form = {"any network namespaces behind ", "mount table", "mount tables", ""};
            break;
        case Unseen::ownerBudget:
            form = {"the names of ", "owner", "owners", ""};
            break;
        case Unseen::linkLimit:
            form = {"", "link", "links", ""};
            break;
        default:
            form = {"the stale-* findings of ", "CNI file", "CNI files", ""};
            break;
    }
    std::string line = "Not shown: ";
    line += form.before;
    appendCount(line, entry.count, form.one, form.many);
    line += form.after;
    if (entry.what == Unseen::mountBudget) {
        line += ", past the 64 MiB read budget for mount tables\n";
        return line;
    }
    if (entry.what == Unseen::linkLimit) {
        line += " of namespaces other than this program's own, ";
        line += entry.reason;
        line += " (--max-links)\n";
        return line;
    }
    if (entry.what == Unseen::ownerBudget || entry.what == Unseen::cniBudget) {
        line += ", past the 64 MiB read budget for runtime files\n";
        return line;
    }
    line += " (";
    line += entry.reason;
    line += ")\n";
    return line;
}

std::string closingLines(const HostModel& model) {
    std::string lines;
    for (const NotShown& entry : model.ledger) {
        if (entry.what == Unseen::discovery) lines += notShownLine(entry);
    }
    for (const NotShown* entry : model.hostWide())
        lines += notShownLine(*entry);
    return lines;
}

std::string_view operStateName(std::uint8_t operState) {
    // IF_OPER_UNKNOWN (0) to IF_OPER_UP (6), RFC 2863's states.
    static constexpr std::string_view names[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN",
                                                 "TESTING", "DORMANT",    "UP"};
    return operState < std::size(names) ? names[operState] : names[0];
}

std::string operStateLowerName(std::uint8_t operState) {
    std::string name(operStateName(operState));
    for (char& c : name)
        c = static_cast<char>(c - 'A' + 'a');
    return name;
}

const pairing::Parent& parentOf(const NamespaceReading& reading, std::size_t i) {
    static const pairing::Parent none = pairing::NoParent{};
    return i < reading.parents.size() ? reading.parents[i] : none;
}

std::string_view bridgePortStateName(std::uint8_t state) {
    constexpr std::array<std::string_view, 5> names = {"disabled", "listening", "learning",
                                                       "forwarding", "blocking"};
    return state < names.size() ? names[state] : "unknown";
}

std::string bridgePortWords(const rtnetlink::BridgePortData& port) {
    // A switch the kernel did not send is taken at its default.
    const bool forwarding = port.state.value_or(BR_STATE_FORWARDING) == BR_STATE_FORWARDING;
    const bool learningOff = !port.learning.value_or(true);
    const bool unicastFloodOff = !port.unicastFlood.value_or(true);
    const bool hairpinOn = port.hairpin.value_or(false);
    if (forwarding && !learningOff && !unicastFloodOff && !hairpinOn) return "";
    std::string words(bridgePortStateName(port.state.value_or(BR_STATE_FORWARDING)));
    if (learningOff) words += ", learning off";
    if (unicastFloodOff) words += ", unicast flood off";
    if (hairpinOn) words += ", hairpin on";
    return words;
}

}  // namespace linkreport::hostreport

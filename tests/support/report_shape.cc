// SPDX-License-Identifier: MIT
#include "support/report_shape.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace linkreport::testing {
namespace {

const std::regex linkLine(R"(\S+  (?:[0-9a-f]{2}(?::[0-9a-f]{2})*)? \d+ (?:UP|DOWN))");
const std::regex addressLine(R"(   (?:(?:\d{1,3}\.){3}\d{1,3}/\d{1,2}|<nil>))");
const std::regex peerLine(R"(   (?:Likely peer: \S+|Peer likely in another namespace))");
// linkreport-all also names a far end in another namespace, with what that
// namespace is known by, and a port's master. The label runs to the end of
// the line: an owner line nests parentheses of its own.
const std::regex hostWidePeerLine(
    R"(   (?:Likely peer: \S+|Peer likely in another namespace|Peer: \S+ in network namespace \d+(?: \(.+\))?))");
const std::regex masterLine(R"(   Master: \S+)");
// And IPv6 networks with their troubles, a State line, and the line of a
// link that stands on a parent.
const std::regex ipv6Line(
    R"(   (?:[0-9a-f:]+(?::(?:\d{1,3}\.){3}\d{1,3})?/\d{1,3}|<nil>)(?: tentative)?(?: dadfailed)?(?: deprecated)?)");
const std::regex stateLine(
    R"(   State: (?:NOTPRESENT|DOWN|LOWERLAYERDOWN|TESTING|DORMANT|UP|UNKNOWN)(?:, no carrier)?(?: \((?:peer|parent) \S+(?: in network namespace \d+(?: \(.+\))?)? is DOWN\))?)");
const std::regex parentLine(
    R"(   (?:(?:Macvlan|Macvtap|Ipvlan|Ipvtap) interface|VLAN(?: \d+)?|VXLAN(?: \d+)?)(?: on (?:a parent in another namespace|\S+(?: in network namespace \d+(?: \(.+\))?)?))?)");

constexpr std::string_view linksFailure = "Error listing links: ";
constexpr std::string_view addressesFailure = "  Error getting addresses: ";
constexpr std::string_view vethNote = "   Veth interface";

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::string shapeProblem(std::string_view report, bool hostWide) {
    const std::regex& peer = hostWide ? hostWidePeerLine : peerLine;
    if (!report.empty() && !report.ends_with('\n')) {
        return "the report does not end with a newline";
    }
    const auto lines = linesOf(report);
    if (!lines.empty() && lines[0].starts_with(linksFailure)) {
        return lines.size() == 1 ? "" : "line 2 follows the link-dump failure line";
    }
    std::size_t i = 0;
    const auto problem = [&](std::string_view expected) {
        const std::string got = i < lines.size() ? "\"" + lines[i] + "\"" : "the end of the report";
        return "line " + std::to_string(i + 1) + ": expected " + std::string(expected) + ", got " +
               got;
    };
    while (i < lines.size()) {
        if (!std::regex_match(lines[i], linkLine)) {
            return problem("a link line");
        }
        ++i;
        if (i < lines.size() && lines[i].starts_with(addressesFailure)) {
            ++i;
            continue;
        }
        while (i < lines.size() && std::regex_match(lines[i], addressLine))
            ++i;
        while (hostWide && i < lines.size() && std::regex_match(lines[i], ipv6Line))
            ++i;
        if (hostWide && i < lines.size() && std::regex_match(lines[i], stateLine)) ++i;
        if (hostWide && i < lines.size() && std::regex_match(lines[i], masterLine)) ++i;
        if (hostWide && i < lines.size() && std::regex_match(lines[i], parentLine)) ++i;
        if (i < lines.size() && lines[i] == vethNote) {
            ++i;
            if (i >= lines.size() || !std::regex_match(lines[i], peer)) {
                return problem("a peer or no-peer line");
            }
            ++i;
        }
        if (i >= lines.size() || !lines[i].empty())
            return problem("the blank line closing a block");
        ++i;
    }
    return "";
}

std::vector<std::string> binaryEnvironment() {
    std::vector<std::string> environment{"CI=true"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
#include "hostreport/check_report.h"

#include <string_view>

#include "hostreport/exit_status.h"
#include "hostreport/host_texts.h"

#include "report/output.h"
#include "report/text_forms.h"
#include "rtnetlink/query_error.h"

namespace linkreport::hostreport {

findings::Findings hostFindings(const netns::Discovery& discovery, const HostReading& reading) {
    return findings::findingsOf(discovery, reading, findingLabels(discovery, reading));
}

int checkStatus(const findings::Findings& findings, const HostReading& reading, int status) {
    if (!findings.found.empty()) return exitFinding;
    return status == exitWhole && reading.cni.pastBudget == 0 ? exitWhole : exitUnknown;
}

std::string checkText(const netns::Discovery& discovery, const HostReading& reading,
                      const findings::Findings& findings) {
    std::string out;
    for (const findings::Finding& finding : findings.found) {
        out += findings::kindName(finding.kind);
        out += ": ";
        out += finding.message;
        out += '\n';
    }
    report::appendDecimal(out, findings.found.size());
    out += findings.found.size() == 1 ? " finding\n" : " findings\n";
    if (findings.holderKindsWithheld) {
        out += findings::withheldLine;
        out += '\n';
    }
    if (reading.cni.pastBudget != 0) {
        out += "Not shown: the stale-* findings of ";
        report::appendDecimal(out, reading.cni.pastBudget);
        out += reading.cni.pastBudget == 1 ? " CNI file" : " CNI files";
        out += ", past the 64 MiB read budget for runtime files\n";
    }
    for (std::size_t i = 0; i < reading.namespaces.size(); ++i) {
        const NamespaceReading& space = reading.namespaces[i];
        const auto& links = space.dump.links;
        std::string line;
        if (space.enterError != 0) {
            line = "  " + enterErrorText(space.enterError);
        } else if (links.error) {
            line = report::linkListErrorText(*links.error);
        } else if (space.dump.addresses.error && !links.links.empty()) {
            line = "  " + report::addressErrorText(*space.dump.addresses.error);
        } else {
            continue;
        }
        out += headerLine(discovery.namespaces[i], discovery.allProcessesSeen);
        out += '\n';
        out += line;
        out += '\n';
    }
    if (discovery.error != 0) {
        out += discoveryErrorText(discovery.error);
        out += '\n';
    }
    out += notShownLines(discovery);
    return out;
}

int writeCheckReport(const netns::Discovery& discovery, const HostReading& reading,
                     const findings::Findings& findings, int fd) {
    return report::writeAll(fd, checkText(discovery, reading, findings));
}

}  // namespace linkreport::hostreport

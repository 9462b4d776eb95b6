// SPDX-License-Identifier: MIT
#include "hostreport/check_report.h"

#include <cstddef>
#include <string_view>
#include <vector>

#include "hostmodel/finding_texts.h"
#include "hostreport/host_texts.h"
#include "report/output.h"
#include "text/text_forms.h"

namespace linkreport::hostreport {

std::string summaryLine(const HostModel& model) {
    const std::vector<findings::Finding>& found = model.findings.found;
    std::string out;
    report::appendDecimal(out, found.size());
    out += found.size() == 1 ? " finding" : " findings";
    // The findings are sorted by kind, so each kind's count is one run.
    std::string_view separator = ": ";
    for (std::size_t i = 0; i < found.size();) {
        std::size_t end = i;
        while (end < found.size() && found[end].kind == found[i].kind)
            ++end;
        out += separator;
        report::appendDecimal(out, end - i);
        out += ' ';
        out += findings::kindName(found[i].kind);
        separator = ", ";
        i = end;
    }
    if (!model.withheldKinds().empty()) {
        out += found.empty() ? ": " : "; ";
        out += findings::withheldKindsText;
        out += " not looked for";
    }
    out += '\n';
    return out;
}

std::string checkText(const HostModel& model) {
    const findings::Findings& findings = model.findings;
    std::string out = summaryLine(model);
    for (const findings::Finding& finding : findings.found) {
        out += findings::kindName(finding.kind);
        out += ": ";
        out += findingMessage(model, finding);
        out += '\n';
    }
    if (!model.withheldKinds().empty()) {
        out += findings::withheldLine;
        out += '\n';
    }
    for (std::size_t i = 0; i < model.reading.namespaces.size(); ++i) {
        const NamespaceReading& space = model.reading.namespaces[i];
        if (!faultOf(space)) continue;
        out += headerLine(model.discovery.namespaces[i], model.everyProcessSeen());
        out += '\n';
        if (space.enterError != 0) {
            out += "  " + enterErrorText(space.enterError);
        } else if (space.dump.links.error) {
            out += report::linkListErrorText(*space.dump.links.error);
        } else {
            out += "  " + report::addressErrorText(*space.dump.addresses.error);
        }
        out += '\n';
    }
    out += closingLines(model);
    return out;
}

int writeCheckReport(const HostModel& model, int fd) {
    return report::writeAll(fd, checkText(model));
}

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
#include "hostreport/check_report.h"

#include <string_view>

#include "hostmodel/finding_texts.h"
#include "hostreport/host_texts.h"
#include "report/output.h"
#include "text/text_forms.h"

namespace linkreport::hostreport {

std::string checkText(const HostModel& model) {
    const findings::Findings& findings = model.findings;
    std::string out;
    for (const findings::Finding& finding : findings.found) {
        out += findings::kindName(finding.kind);
        out += ": ";
        out += findingMessage(model, finding);
        out += '\n';
    }
    report::appendDecimal(out, findings.found.size());
    out += findings.found.size() == 1 ? " finding\n" : " findings\n";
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

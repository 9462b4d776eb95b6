// SPDX-License-Identifier: MIT
#include "hostmodel/finding_texts.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "findings/finding_forms.h"
#include "hostmodel/host_model.h"
#include "text/text_forms.h"

namespace linkreport::hostreport {
namespace {

using findings::Finding;
using findings::FindingKind;
using pairing::LinkRef;

class MessageWriter {
public:
    explicit MessageWriter(const HostModel& model) : model_(model) {}

    std::string of(const Finding& finding) {
        const auto& ends = finding.ends;
        switch (finding.kind) {
            case FindingKind::leakedNamespace:
                leaked(finding);
                break;
            case FindingKind::danglingVeth:
                link(ends[0]);
                out_ += " has its peer ";
                link(ends[1]);
                out_ += ", which no process holds";
                break;
            case FindingKind::staleCniResult:
            case FindingKind::staleIpamLease:
                report::appendEscapedHeaderName(out_, finding.path);
                out_ += " names container ";
                out_ += std::string_view(finding.containerId).substr(0, 12);
                out_ += ", which is not running";
                break;
            case FindingKind::mtuMismatch:
                mtuMismatch(finding);
                break;
            case FindingKind::duplicateAddress:
            case FindingKind::duplicateMac:
                if (finding.family == 0) {
                    report::appendHardwareAddressText(out_, finding.address);
                } else {
                    findings::appendAddress(out_, finding.family, finding.address);
                }
                out_ += " on ";
                findings::appendList(out_, ends.size(),
                                     [&](std::string&, std::size_t i) { link(ends[i]); });
                break;
            case FindingKind::bridgeDown:
                bridgeDown(finding);
                break;
            case FindingKind::peerDown:
                link(ends[0]);
                out_ += " is UP and its peer ";
                link(ends[1]);
                out_ += " is DOWN";
                break;
        }
        return std::move(out_);
    }

private:
    void leaked(const Finding& finding) {
        out_ += "network namespace ";
        if (const auto& id = model_.discovery.namespaces[*finding.space].id)
            report::appendDecimal(out_, id->inode);
        out_ += ", ";
        report::appendEscapedHeaderName(out_, finding.path);
        if (finding.mountNamespaceOf) {
            out_ += " (mount namespace of pid ";
            report::appendDecimal(out_, static_cast<std::uint64_t>(*finding.mountNamespaceOf));
            out_ += ')';
        }
        out_ += ", no process holds it";
    }

    void mtuMismatch(const Finding& finding) {
        const LinkRef first = finding.ends[0];
        const LinkRef second = finding.ends[1];
        if (finding.form == Finding::Form::portsOfBridge) {
            portsOfBridge(finding);
            return;
        }
        link(first, true);
        switch (finding.form) {
            case Finding::Form::plain:
                out_ += " and ";
                link(second, true);
                return;
            case Finding::Form::portOfBridge:
                out_ += " is a port of ";
                name(second);
                out_ += " (";
                report::appendDecimal(out_, model_.link(second).mtu);
                out_ += ')';
                return;
            case Finding::Form::portsOfBridge:
                return;
            case Finding::Form::vxlanOverUnderlay:
                out_ += " is a VXLAN over ";
                name(second);
                out_ += " (";
                report::appendDecimal(out_, model_.link(second).mtu);
                out_ += "), which leaves it at most ";
                report::appendDecimal(out_, finding.most);
                return;
        }
    }

    // "the ports of BRIDGE (MTU) in ... differ: PORT (MTU)[ to FAR in ...],
    // ...": each port with the far end of its veth, whose owner it serves.
    void portsOfBridge(const Finding& finding) {
        out_ += "the ports of ";
        link(finding.ends[0], true);
        out_ += " differ: ";
        findings::appendList(out_, finding.ends.size() - 1, [&](std::string&, std::size_t i) {
            const LinkRef port = finding.ends[i + 1];
            name(port);
            out_ += " (";
            report::appendDecimal(out_, model_.link(port).mtu);
            out_ += ')';
            const auto& far = model_.endsOf(port.space, port.link).provenPeer;
            if (far && far->space != port.space) {
                out_ += " to ";
                link(*far);
            }
        });
    }

    // "BRIDGE in ... is DOWN with N ports UP[, cutting off FAR in ..., ...]":
    // the far ends of its veths are the owners it cuts off.
    void bridgeDown(const Finding& finding) {
        link(finding.ends[0]);
        out_ += " is DOWN with ";
        const std::size_t count = finding.ends.size() - 1;
        report::appendDecimal(out_, count);
        out_ += count == 1 ? " port UP" : " ports UP";
        std::vector<LinkRef> cut;
        for (std::size_t i = 1; i < finding.ends.size(); ++i) {
            const LinkRef port = finding.ends[i];
            const auto& far = model_.endsOf(port.space, port.link).provenPeer;
            if (far && far->space != port.space) cut.push_back(*far);
        }
        if (cut.empty()) return;
        out_ += ", cutting off ";
        findings::appendList(out_, cut.size(), [&](std::string&, std::size_t i) { link(cut[i]); });
    }

    void name(LinkRef at) { report::appendEscapedHeaderName(out_, model_.link(at).name); }

    // "NAME[ (MTU)] in network namespace INODE[ (LABEL)]".
    void link(LinkRef at, bool withMtu = false) {
        name(at);
        if (withMtu) {
            out_ += " (";
            report::appendDecimal(out_, model_.link(at).mtu);
            out_ += ')';
        }
        out_ += " in network namespace ";
        if (const auto& id = model_.discovery.namespaces[at.space].id) {
            report::appendDecimal(out_, id->inode);
        } else {
            out_ += "unknown";
        }
        if (at.space < model_.labels.size() && !model_.labels[at.space].empty()) {
            out_ += " (";
            out_ += model_.labels[at.space];
            out_ += ')';
        }
    }

    const HostModel& model_;
    std::string out_;
};

}  // namespace

std::string findingMessage(const HostModel& model, const Finding& finding) {
    return MessageWriter(model).of(finding);
}

}  // namespace linkreport::hostreport

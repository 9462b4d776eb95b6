// SPDX-License-Identifier: MIT
#include "hostreport/json_findings.h"

#include <cstdint>
#include <string_view>

#include "hostmodel/finding_texts.h"
#include "text/text_forms.h"

namespace linkreport::hostreport {
namespace {

void asciiString(Writer& json, std::string_view text) {
    json.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

void writeFindingsMembers(Writer& json, std::string& scratch, const HostModel& model) {
    const findings::Findings& findings = model.findings;
    json.Key("findings");
    json.StartArray();
    for (const findings::Finding& finding : findings.found) {
        json.StartObject();
        json.Key("kind");
        asciiString(json, findings::kindName(finding.kind));
        json.Key("message");
        // Composed of escaped texts already.
        asciiString(json, findingMessage(model, finding));
        json.Key("namespaces");
        json.StartArray();
        for (const std::uint64_t inode : finding.namespaces)
            json.Uint64(inode);
        json.EndArray();
        json.Key("links");
        json.StartArray();
        for (const findings::LinkReference& link : finding.links) {
            json.StartObject();
            json.Key("namespace");
            if (link.namespaceInode) {
                json.Int64(static_cast<std::int64_t>(*link.namespaceInode));
            } else {
                json.Null();
            }
            json.Key("index");
            json.Int64(link.index);
            json.EndObject();
        }
        json.EndArray();
        json.Key("path");
        if (finding.path.empty()) {
            json.Null();
        } else {
            scratch.clear();
            report::appendEscapedHeaderName(scratch, finding.path);
            asciiString(json, scratch);
        }
        // Which mount namespace the path is in, as a namespace's paths say.
        json.Key("mountNamespacePid");
        if (finding.path.empty() || !finding.mountNamespaceOf) {
            json.Null();
        } else {
            json.Int64(*finding.mountNamespaceOf);
        }
        json.EndObject();
    }
    json.EndArray();
    json.Key("withheldFindings");
    json.StartArray();
    for (const findings::FindingKind kind : model.withheldKinds())
        asciiString(json, findings::kindName(kind));
    json.EndArray();
}

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// The runtimes' files that name an owner. JSON is read
// with RapidJSON's iterative parser, so that a file nested a million deep
// cannot exhaust the stack; strings are taken with their length, so that a
// \u0000 inside a name neither cuts it short nor reaches past it.

#include <rapidjson/document.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "owners/identifiers.h"
#include "owners/parse.h"

namespace linkreport::owners {

namespace {

using Json = rapidjson::Document;
using JsonValue = rapidjson::Value;

// Turns the directory names and JSON that container runtimes keep into the container or pod names
// they hold. The JSON readers all start with parseJson and then fetch members through stringMember
// and objectMember, which answer "absent" when a value has the wrong type. Input that does not fit
// gives an empty optional, or an empty or shorter list for Podman. The helpers return views and
// pointers into the parsed document, so each reader copies what it keeps into std::string before
// its document is destroyed.
std::optional<Json> parseJson(std::string_view text) {
    Json document;
    // Without a flag that stops the parser at the end of the root value, anything but whitespace
    // after that value is a parse error too.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        return std::nullopt;
    }
    // A RapidJSON document cannot be copied; the return moves it into the optional together with
    // the memory its values live in.
    return document;
}

std::optional<std::string_view> stringMember(const JsonValue& object, const char* key) {
    // FindMember requires an object, so the type is tested first and a root such as a number or an
    // array simply has no member.
    if (!object.IsObject()) {
        return std::nullopt;
    }
    const auto member = object.FindMember(key);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return std::nullopt;
    }
    return std::string_view(member->value.GetString(), member->value.GetStringLength());
}

// Null stands both for a missing key and for a value that is not an object. The pointer is
// borrowed from the document and dies with it.
const JsonValue* objectMember(const JsonValue& object, const char* key) {
    if (!object.IsObject()) {
        return nullptr;
    }
    const auto member = object.FindMember(key);
    return member != object.MemberEnd() && member->value.IsObject() ? &member->value : nullptr;
}

// Only the name is required. A missing namespace or uid becomes "", so the result does not tell
// absent from empty.
std::optional<PodName> podName(std::optional<std::string_view> podNamespace,
                               std::optional<std::string_view> name,
                               std::optional<std::string_view> uid) {
    if (!name || name->empty()) {
        return std::nullopt;
    }
    return PodName{std::string(podNamespace.value_or("")), std::string(*name),
                   std::string(uid.value_or(""))};
}

}  // namespace

// For "default_web-0_UID", first is 7 and second is 13, so the namespace is the 7 characters
// before the first separator and the name is the 5 characters from position 8, "web-0".
std::optional<PodName> parsePodLogDirectory(std::string_view entry) {
    // Namespaces and pod names are DNS labels and subdomains, which hold no
    // "_", so the two separators are the first two.
    const std::size_t first = entry.find('_');
    if (first == 0 || first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t second = entry.find('_', first + 1);
    // Two adjacent separators would mean an empty pod name.
    if (second == std::string_view::npos || second == first + 1) {
        return std::nullopt;
    }
    // The uid is all that remains, so a third "_" stays inside it and is left for isPodUid to
    // judge.
    const std::string_view uid = entry.substr(second + 1);
    if (!isPodUid(uid)) {
        return std::nullopt;
    }
    return PodName{std::string(entry.substr(0, first)),
                   std::string(entry.substr(first + 1, second - first - 1)), std::string(uid)};
}

std::optional<std::string> parseDockerName(std::string_view json, std::string_view id) {
    const auto document = parseJson(json);
    if (!document) {
        return std::nullopt;
    }
    // A config of another container, copied or left in this one's
    // directory, must not lend it its name.
    if (stringMember(*document, "ID") != id) {
        return std::nullopt;
    }
    auto name = stringMember(*document, "Name");
    if (!name) {
        return std::nullopt;
    }
    // One leading slash is dropped: "/web" gives "web", and "/" alone leaves nothing and counts as
    // no name.
    if (name->starts_with('/')) {
        name->remove_prefix(1);
    }
    return name->empty() ? std::nullopt : std::optional(std::string(*name));
}

// Unreadable JSON, or a root that is not an array, gives the same empty list as no containers.
// Pairs keep the order of the array, and repeated ids are not merged.
std::vector<std::pair<std::string, std::string>> parsePodmanNames(std::string_view json) {
    std::vector<std::pair<std::string, std::string>> names;
    const auto document = parseJson(json);
    if (!document || !document->IsArray()) {
        return names;
    }
    for (const auto& container : document->GetArray()) {
        const auto id = stringMember(container, "id");
        if (!id || !container.IsObject()) {
            continue;
        }
        const auto list = container.FindMember("names");
        // The tests run in this order because indexing element 0 needs a non-empty array. Only the
        // first name is taken; later ones are ignored.
        if (list == container.MemberEnd() || !list->value.IsArray() || list->value.Empty() ||
            !list->value[0].IsString() || list->value[0].GetStringLength() == 0) {
            continue;
        }
        names.emplace_back(std::string(*id), std::string(list->value[0].GetString(),
                                                         list->value[0].GetStringLength()));
    }
    return names;
}

std::optional<PodName> parseBundlePod(std::string_view json) {
    const auto document = parseJson(json);
    if (!document) {
        return std::nullopt;
    }
    const JsonValue* annotations = objectMember(*document, "annotations");
    if (annotations == nullptr) {
        return std::nullopt;
    }
    // Each family of keys is tried as a whole. If sandbox-name is missing or empty, a
    // sandbox-namespace that is present is dropped too, so one pod is never pieced together from
    // both families.
    if (auto pod = podName(stringMember(*annotations, "io.kubernetes.cri.sandbox-namespace"),
                           stringMember(*annotations, "io.kubernetes.cri.sandbox-name"),
                           stringMember(*annotations, "io.kubernetes.cri.sandbox-uid"))) {
        return pod;
    }
    return podName(stringMember(*annotations, "io.kubernetes.pod.namespace"),
                   stringMember(*annotations, "io.kubernetes.pod.name"),
                   stringMember(*annotations, "io.kubernetes.pod.uid"));
}

std::optional<CniPod> parseCniResult(std::string_view json) {
    const auto document = parseJson(json);
    if (!document) {
        return std::nullopt;
    }
    const auto containerId = stringMember(*document, "containerId");
    if (!containerId) {
        return std::nullopt;
    }
    // FindMember needs no type test here: finding containerId has already shown that the root is
    // an object.
    const auto arguments = document->FindMember("cniArgs");
    if (arguments == document->MemberEnd() || !arguments->value.IsArray()) {
        return std::nullopt;
    }
    // cniArgs is a list of [KEY, VALUE] pairs.
    std::optional<std::string_view> podNamespace;
    std::optional<std::string_view> name;
    std::optional<std::string_view> uid;
    // Malformed pairs and unknown keys are passed over without failing the whole result. When a
    // key is repeated, the last well-formed pair wins.
    for (const auto& pair : arguments->value.GetArray()) {
        if (!pair.IsArray() || pair.Size() != 2 || !pair[0].IsString() || !pair[1].IsString()) {
            continue;
        }
        const std::string_view key(pair[0].GetString(), pair[0].GetStringLength());
        const std::string_view value(pair[1].GetString(), pair[1].GetStringLength());
        if (key == "K8S_POD_NAMESPACE") {
            podNamespace = value;
        } else if (key == "K8S_POD_NAME") {
            name = value;
        } else if (key == "K8S_POD_UID") {
            uid = value;
        }
    }
    auto pod = podName(podNamespace, name, uid);
    if (!pod) {
        return std::nullopt;
    }
    // containerId still views the document, which is destroyed on return, hence the copy.
    return CniPod{std::string(*containerId), std::move(*pod)};
}

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// The runtimes' files that name an owner, each read through visitJson: only
// the members named here are kept, and of a member given twice the last,
// as the runtimes' Go decoders take it. Strings are taken with their
// length, so that a \u0000 inside a name neither cuts it short nor reaches
// past it.

#include <charconv>
#include <cstddef>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "owners/identifiers.h"
#include "owners/json_values.h"
#include "owners/parse.h"

namespace linkreport::owners {

namespace {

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

// Longer than any name, ID or path a runtime writes; a longer string is
// taken for none, so that what a hostile file costs is not copied.
constexpr std::size_t keptStringCap = 4096;

// A member's string, the last one given.
void keep(std::optional<std::string>& into, const JsonScalar& value) {
    if (value.text && value.text->size() <= keptStringCap) {
        into.emplace(*value.text);
    } else {
        into.reset();
    }
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Digits of exactly `count` characters at `at`, or -1.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    if (at + count > text.size()) {
        return -1;
    }
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + count, value);
    return error == std::errc{} && end == text.data() + at + count ? value : -1;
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

std::optional<DockerConfig> parseDockerConfig(std::string json, std::string_view id) {
    std::optional<std::string> configId;
    std::optional<std::string> name;
    std::optional<std::string> startedAt;
    std::optional<std::string> sandboxKey;
    std::optional<std::int64_t> pid;
    const bool whole = visitJson(json, [&](JsonPath path, const JsonScalar& value) {
        if (isPath(path, {"ID"})) {
            keep(configId, value);
        } else if (isPath(path, {"Name"})) {
            keep(name, value);
        } else if (isPath(path, {"State", "Pid"})) {
            pid = value.integer;
        } else if (isPath(path, {"State", "StartedAt"})) {
            keep(startedAt, value);
        } else if (isPath(path, {"NetworkSettings", "SandboxKey"})) {
            keep(sandboxKey, value);
        }
    });
    // A config of another container, copied or left in this one's
    // directory, must not lend it its name.
    if (!whole || configId != id || !name) {
        return std::nullopt;
    }
    std::string_view shown = *name;
    if (shown.starts_with('/')) {
        shown.remove_prefix(1);
    }
    if (shown.empty()) {
        return std::nullopt;
    }
    DockerConfig config;
    config.name = shown;
    if (pid && *pid > 0 && *pid <= INT32_MAX) {
        config.pid = static_cast<pid_t>(*pid);
    }
    if (startedAt) {
        config.startedAt = parseTimestamp(*startedAt);
    }
    config.sandboxKey = sandboxKey.value_or("");
    return config;
}

std::vector<std::pair<std::string, std::string>> parsePodmanNames(std::string json) {
    struct Entry {
        std::optional<std::string> id;
        std::optional<std::string> name;
    };
    std::map<std::size_t, Entry> entries;
    bool array = false;
    const bool whole = visitJson(json, [&](JsonPath path, const JsonScalar& value) {
        array = array || (!path.empty() && path[0].inArray);
        if (isPath(path, {"", "id"})) {
            keep(entries[path[0].index].id, value);
        } else if (isPath(path, {"", "names", ""}) && path[2].index == 0) {
            keep(entries[path[0].index].name, value);
        }
    });
    std::vector<std::pair<std::string, std::string>> names;
    if (!whole || !array) {
        return names;
    }
    for (auto& [index, entry] : entries) {
        if (entry.id && entry.name && !entry.name->empty()) {
            names.emplace_back(std::move(*entry.id), std::move(*entry.name));
        }
    }
    return names;
}

std::optional<PodName> parseBundlePod(std::string json) {
    std::map<std::string, std::string, std::less<>> annotations;
    const bool whole = visitJson(json, [&](JsonPath path, const JsonScalar& value) {
        if (path.size() == 2 && !path[0].inArray && path[0].key == "annotations" &&
            !path[1].inArray && path[1].key.starts_with("io.kubernetes.")) {
            if (value.text && value.text->size() <= keptStringCap) {
                annotations[path[1].key] = *value.text;
            } else {
                annotations.erase(path[1].key);
            }
        }
    });
    if (!whole) {
        return std::nullopt;
    }
    auto annotation = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto found = annotations.find(key);
        return found != annotations.end() ? std::optional<std::string_view>(found->second)
                                          : std::nullopt;
    };
    if (auto pod = podName(annotation("io.kubernetes.cri.sandbox-namespace"),
                           annotation("io.kubernetes.cri.sandbox-name"),
                           annotation("io.kubernetes.cri.sandbox-uid"))) {
        return pod;
    }
    return podName(annotation("io.kubernetes.pod.namespace"), annotation("io.kubernetes.pod.name"),
                   annotation("io.kubernetes.pod.uid"));
}

std::optional<CniPod> parseCniResult(std::string json) {
    struct Argument {
        std::optional<std::string> key;
        std::optional<std::string> value;
        bool extra = false;
    };
    std::optional<std::string> containerId;
    std::map<std::size_t, Argument> arguments;
    const bool whole = visitJson(json, [&](JsonPath path, const JsonScalar& value) {
        if (isPath(path, {"containerId"})) {
            keep(containerId, value);
        } else if (isPath(path, {"cniArgs", "", ""})) {
            // cniArgs is a list of [KEY, VALUE] pairs.
            Argument& argument = arguments[path[1].index];
            if (path[2].index == 0) {
                keep(argument.key, value);
            } else if (path[2].index == 1) {
                keep(argument.value, value);
            } else {
                argument.extra = true;
            }
        }
    });
    if (!whole || !containerId) {
        return std::nullopt;
    }
    std::optional<std::string_view> podNamespace;
    std::optional<std::string_view> name;
    std::optional<std::string_view> uid;
    for (const auto& [index, argument] : arguments) {
        if (!argument.key || !argument.value || argument.extra) {
            continue;
        }
        if (*argument.key == "K8S_POD_NAMESPACE") {
            podNamespace = view(argument.value);
        } else if (*argument.key == "K8S_POD_NAME") {
            name = view(argument.value);
        } else if (*argument.key == "K8S_POD_UID") {
            uid = view(argument.value);
        }
    }
    auto pod = podName(podNamespace, name, uid);
    if (!pod) {
        return std::nullopt;
    }
    return CniPod{std::move(*containerId), std::move(*pod)};
}

std::optional<std::int64_t> parseTimestamp(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM), as Go writes RFC 3339.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    std::tm time{};
    time.tm_year = digitsAt(text, 0, 4) - 1900;
    time.tm_mon = digitsAt(text, 5, 2) - 1;
    time.tm_mday = digitsAt(text, 8, 2);
    time.tm_hour = digitsAt(text, 11, 2);
    time.tm_min = digitsAt(text, 14, 2);
    time.tm_sec = digitsAt(text, 17, 2);
    if (time.tm_year < 0 || time.tm_mon < 0 || time.tm_mon > 11 || time.tm_mday < 1 ||
        time.tm_mday > 31 || time.tm_hour < 0 || time.tm_hour > 23 || time.tm_min < 0 ||
        time.tm_min > 59 || time.tm_sec < 0 || time.tm_sec > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
    }
    std::int64_t offset = 0;
    const std::string_view zone = text.substr(at);
    if (zone == "Z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const int hours = digitsAt(zone, 1, 2);
        const int minutes = digitsAt(zone, 4, 2);
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
            return std::nullopt;
        }
        offset =
            (zone[0] == '+' ? 1 : -1) * (std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60);
    } else {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(::timegm(&time)) - offset;
}

}  // namespace linkreport::owners

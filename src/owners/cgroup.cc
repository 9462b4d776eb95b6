// SPDX-License-Identifier: MIT
// A /proc/PID/cgroup line is HIERARCHY-ID:CONTROLLERS:PATH, one per
// hierarchy, highest ID first and the v2 line (0::) last. The path is the
// kernel's, unescaped: a cgroup name may hold any byte but "/" and NUL.
//
// The shapes recognised, with the systemd and the cgroupfs drivers:
//   docker-ID.scope, /docker/ID                             Docker
//   libpod-ID.scope, /libpod_parent/libpod-ID               Podman
//   machine-libpod_pod_PODID.slice/libpod-ID.scope,
//   user-libpod_pod_PODID.slice/…, /libpod_parent/PODID/…   Podman pod
//   kubepods[-QOS]-podUID.slice/cri-containerd-ID.scope,
//   …/crio-ID.scope, /kubepods[/QOS]/podUID/ID, …/crio-ID   Kubernetes
//   nerdctl-ID.scope                                        nerdctl
//   lxc.payload.NAME, /lxc/NAME                             LXC, LXD, Incus
//   machine.slice/machine-NAME.scope                        machined

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/hex.h"
#include "owners/identifiers.h"
#include "owners/parse.h"

namespace linkreport::owners {

namespace {

using Kind = Owner::Kind;

// The part of `component` between `prefix` and `suffix`, if it has both.
std::optional<std::string_view> between(std::string_view component, std::string_view prefix,
                                        std::string_view suffix) {
    if (component.size() < prefix.size() + suffix.size() || !component.starts_with(prefix) ||
        !component.ends_with(suffix)) {
        return std::nullopt;
    }
    return component.substr(prefix.size(), component.size() - prefix.size() - suffix.size());
}

std::optional<std::string_view> idBetween(std::string_view component, std::string_view prefix,
                                          std::string_view suffix) {
    const auto id = between(component, prefix, suffix);
    return id && isContainerId(*id) ? id : std::nullopt;
}

// Podman's cgroupfs driver puts conmon in a "conmon" cgroup of its own,
// inside the pod's where the container is in a pod.
bool isMonitor(std::string_view component) {
    return component == "conmon" || component.starts_with("libpod-conmon-") ||
           component.starts_with("crio-conmon-") || component.starts_with("lxc.monitor");
}

// A container named by its own component, wherever it stands.
std::optional<CgroupOwner> containerOf(std::string_view component) {
    struct Shape {
        std::string_view prefix;
        std::string_view suffix;
        Kind kind;
    };
    static constexpr Shape shapes[] = {
        {"docker-", ".scope", Kind::docker},   {"libpod-", ".scope", Kind::podman},
        {"libpod-", "", Kind::podman},         {"cri-containerd-", ".scope", Kind::containerd},
        {"crio-", ".scope", Kind::crio},       {"crio-", "", Kind::crio},
        {"nerdctl-", ".scope", Kind::nerdctl},
    };
    for (const auto& shape : shapes) {
        if (const auto id = idBetween(component, shape.prefix, shape.suffix)) {
            return CgroupOwner{shape.kind, std::string(*id), {}, {}};
        }
    }
    if (const auto name = between(component, "lxc.payload.", ""); name && !name->empty()) {
        return CgroupOwner{Kind::lxc, std::string(*name), {}, {}};
    }
    return std::nullopt;
}

// systemd escapes a unit name's "-" and other bytes as \xHH.
std::string unitUnescaped(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name.substr(i, 2) == "\\x" && i + 4 <= name.size()) {
            const int high = base::hexDigit(name[i + 2]);
            const int low = base::hexDigit(name[i + 3]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 3;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

// The Kubernetes pod UID of a systemd pod slice: kubepods-podUID.slice or
// kubepods-QOS-podUID.slice, with "_" for the UID's "-".
std::optional<std::string> systemdPodUid(std::string_view component) {
    auto rest = between(component, "kubepods-", ".slice");
    if (!rest) {
        return std::nullopt;
    }
    for (const std::string_view qos : {"besteffort-", "burstable-"}) {
        if (rest->starts_with(qos)) {
            rest->remove_prefix(qos.size());
            break;
        }
    }
    // "-" separates the levels of a slice name, so the kubelet writes the
    // UID's dashes as "_", and a dash there is not the kubelet's.
    if (!rest->starts_with("pod") || rest->find('-') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string uid(rest->substr(3));
    std::replace(uid.begin(), uid.end(), '_', '-');
    return isPodUid(uid) ? std::optional(uid) : std::nullopt;
}

// What the previous component makes of the next one.
enum class Context { none, docker, lxc, libpodParent, machineSlice, userSlice, kubepods, qos };

Context contextOf(std::string_view component) {
    if (component == "docker") {
        return Context::docker;
    }
    if (component == "lxc") {
        return Context::lxc;
    }
    if (component == "libpod_parent") {
        return Context::libpodParent;
    }
    if (component == "machine.slice") {
        return Context::machineSlice;
    }
    if (component == "user.slice") {
        return Context::userSlice;
    }
    if (component == "kubepods") {
        return Context::kubepods;
    }
    return Context::none;
}

struct Pod {
    Kind kind;
    std::string id;
};

// A pod named by `component` after `context`.
std::optional<Pod> podOf(std::string_view component, Context context) {
    if (auto uid = systemdPodUid(component)) {
        return Pod{Kind::kubernetesPod, std::move(*uid)};
    }
    switch (context) {
        case Context::kubepods:
        case Context::qos:
            if (component.starts_with("pod") && isPodUid(component.substr(3))) {
                return Pod{Kind::kubernetesPod, std::string(component.substr(3))};
            }
            break;
        case Context::libpodParent:
            if (isContainerId(component)) {
                return Pod{Kind::podmanPod, std::string(component)};
            }
            break;
        case Context::machineSlice:
            if (const auto id = idBetween(component, "machine-libpod_pod_", ".slice")) {
                return Pod{Kind::podmanPod, std::string(*id)};
            }
            break;
        case Context::userSlice:
            if (const auto id = idBetween(component, "user-libpod_pod_", ".slice")) {
                return Pod{Kind::podmanPod, std::string(*id)};
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

// The component right below a pod's: one of its containers, its monitor,
// or anything else, which leaves the pod alone.
std::optional<CgroupOwner> inPod(std::string_view component, Pod pod) {
    if (isMonitor(component)) {
        return std::nullopt;
    }
    auto container = containerOf(component);
    // The kubelet's cgroupfs driver names containerd's containers by ID alone.
    if (!container && pod.kind == Kind::kubernetesPod && isContainerId(component)) {
        container = CgroupOwner{Kind::containerd, std::string(component), {}, {}};
    }
    if (!container) {
        return CgroupOwner{pod.kind, {}, std::move(pod.id), {}};
    }
    container->pod = std::move(pod.id);
    return container;
}

// The container, LXC container or machine that `component` after `context`
// names, if any.
std::optional<CgroupOwner> ownerOf(std::string_view component, Context context) {
    if (auto container = containerOf(component)) {
        return container;
    }
    if (context == Context::docker && isContainerId(component)) {
        return CgroupOwner{Kind::docker, std::string(component), {}, {}};
    }
    if (context == Context::lxc) {
        return CgroupOwner{Kind::lxc, std::string(component), {}, {}};
    }
    if (context == Context::machineSlice) {
        if (const auto name = between(component, "machine-", ".scope"); name && !name->empty()) {
            return CgroupOwner{Kind::machine, unitUnescaped(*name), {}, {}};
        }
    }
    return std::nullopt;
}

// The owner of `path`, and in `ownEnd` where the component that makes it
// ends.
std::optional<CgroupOwner> outermostOwner(std::string_view path, std::size_t& ownEnd) {
    Context context = Context::none;
    std::optional<Pod> pod;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) {
            continue;
        }
        if (pod) {
            auto owner = inPod(component, std::move(*pod));
            // A pod alone owns its own directory, not the one below.
            if (owner && !owner->id.empty()) {
                ownEnd = end;
            }
            return owner;
        }
        ownEnd = end;
        if (isMonitor(component)) {
            return std::nullopt;
        }
        if (auto owner = ownerOf(component, context)) {
            return owner;
        }
        pod = podOf(component, context);
        if (context == Context::kubepods &&
            (component == "besteffort" || component == "burstable")) {
            context = Context::qos;
        } else {
            context = contextOf(component);
        }
    }
    if (pod) {
        return CgroupOwner{pod->kind, {}, std::move(pod->id), {}};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<CgroupLine>> cgroupLines(std::string_view text) {
    std::vector<CgroupLine> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        CgroupLine parsed;
        const auto [idEnd, error] =
            std::from_chars(line.data(), line.data() + line.size(), parsed.id);
        const auto idLength = static_cast<std::size_t>(idEnd - line.data());
        const std::size_t controllersEnd = line.find(':', idLength + 1);
        // The kernel lists hierarchies in strictly falling ID order; a line
        // out of that order was forged by a newline inside a cgroup name.
        if (error != std::errc{} || idLength == 0 || line.size() <= idLength ||
            line[idLength] != ':' || controllersEnd == std::string_view::npos ||
            (!lines.empty() && parsed.id >= lines.back().id)) {
            return std::nullopt;
        }
        parsed.head = line.substr(0, controllersEnd + 1);
        parsed.controllers = line.substr(idLength + 1, controllersEnd - idLength - 1);
        parsed.path = line.substr(controllersEnd + 1);
        if (!parsed.path.starts_with('/')) {
            return std::nullopt;
        }
        lines.push_back(parsed);
    }
    return lines;
}

std::vector<std::string_view> pathComponents(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            components.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return components;
}

std::vector<CgroupOwner> parseCgroup(std::string_view text) {
    const auto lines = cgroupLines(text);
    if (!lines) {
        return {};
    }
    std::vector<CgroupOwner> owners;
    for (const CgroupLine& line : *lines) {
        std::string_view path = line.path;
        // A v2 cgroup removed under a process that has exited.
        if (path.ends_with(" (deleted)")) {
            path.remove_suffix(std::string_view(" (deleted)").size());
        }
        std::size_t ownEnd = 0;
        if (auto owner = outermostOwner(path, ownEnd)) {
            owner->places.push_back(
                {std::string(line.controllers), std::string(path.substr(0, ownEnd))});
            const auto known = std::find(owners.begin(), owners.end(), *owner);
            if (known == owners.end()) {
                owners.push_back(std::move(*owner));
            } else {
                known->places.push_back(std::move(owner->places.front()));
            }
        }
    }
    return owners;
}

}  // namespace linkreport::owners

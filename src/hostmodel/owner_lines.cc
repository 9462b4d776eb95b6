// SPDX-License-Identifier: MIT

#include "hostmodel/owner_lines.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "text/text_forms.h"

namespace linkreport::hostreport {

namespace {

using Kind = owners::Owner::Kind;

std::string_view kindWords(Kind kind) {
    switch (kind) {
        case Kind::docker:
            return "Docker container";
        case Kind::podman:
            return "Podman container";
        case Kind::podmanPod:
            return "Podman pod";
        case Kind::kubernetesPod:
            return "Kubernetes pod";
        case Kind::containerd:
            return "containerd container";
        case Kind::crio:
            return "CRI-O container";
        case Kind::nerdctl:
            return "nerdctl container";
        case Kind::lxc:
            return "LXC container";
        case Kind::machine:
            return "systemd machine";
    }
    return "container";
}

std::string ownerLineWithoutNotes(const owners::Owner& owner) {
    std::string line(kindWords(owner.kind));
    line.push_back(' ');
    if (owner.kind == Kind::kubernetesPod) {
        if (!owner.name.empty()) {
            if (!owner.podNamespace.empty()) {
                appendEscapedPodField(line, owner.podNamespace);
                line.push_back('/');
            }
            appendEscapedPodField(line, owner.name);
            line += " (uid ";
            report::appendEscapedHeaderName(line, owner.uid);
            line.push_back(')');
        } else {
            report::appendEscapedHeaderName(line, owner.uid);
        }
        return line;
    }
    const std::string_view id = shortId(owner.id);
    if (owner.name.empty()) {
        report::appendEscapedHeaderName(line, id);
        return line;
    }
    // No runtime names a container with a "/"; a forged name may hold one.
    appendEscapedPodField(line, owner.name);
    if (!id.empty()) {
        line += " (";
        report::appendEscapedHeaderName(line, id);
        line.push_back(')');
    }
    return line;
}

}  // namespace

void appendEscapedPodField(std::string& out, std::string_view field) {
    // The header escape writes no "/" of its own.
    const std::size_t start = out.size();
    report::appendEscapedHeaderName(out, field);
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '/') {
            out.replace(i, 1, "\\x2f");
            i += 3;
        }
    }
}

std::string ownerLine(const owners::Owner& owner) {
    std::string line = ownerLineWithoutNotes(owner);
    if (owner.user) {
        line += " (user ";
        report::appendDecimal(line, *owner.user);
        line.push_back(')');
    }
    if (!owner.confirmed) line += " (unconfirmed)";
    return line;
}

std::string_view ownerKindName(Kind kind) {
    switch (kind) {
        case Kind::docker:
            return "docker";
        case Kind::podman:
            return "podman";
        case Kind::podmanPod:
            return "podman-pod";
        case Kind::kubernetesPod:
            return "kubernetes-pod";
        case Kind::containerd:
            return "containerd";
        case Kind::crio:
            return "cri-o";
        case Kind::nerdctl:
            return "nerdctl";
        case Kind::lxc:
            return "lxc";
        case Kind::machine:
            return "machine";
    }
    return "docker";
}

std::string_view shortId(std::string_view id) {
    return id.substr(0, 12);
}

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// One container, pod or machine that processes belong to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace linkreport::owners {

struct Owner {
    enum class Kind {
        docker,
        podman,
        podmanPod,
        kubernetesPod,
        containerd,
        crio,
        nerdctl,
        lxc,
        machine,
    };
    Kind kind = Kind::docker;
    // 64 lower-case hex digits for containers and Podman pods; "" for
    // Kubernetes pods, LXC containers and machines.
    std::string id{};
    // The name the runtime gave it, or "" where none was found. Untrusted.
    std::string name{};
    // A Kubernetes pod's UID.
    std::string uid{};
    // A Kubernetes pod's namespace, where its name was found. Untrusted.
    std::string podNamespace{};
    // The user whose cgroup subtree it is in, for an owner that is not
    // root's: its name is never looked up. None for root's.
    std::optional<uid_t> user{};
    // False for a Docker or Podman container whose runtime's own record
    // does not put it in this network namespace: it is then not named.
    bool confirmed = true;

    friend bool operator==(const Owner&, const Owner&) = default;
};

// Whether the owner is a pod, which is listed before containers.
inline bool isPod(Owner::Kind kind) {
    return kind == Owner::Kind::podmanPod || kind == Owner::Kind::kubernetesPod;
}

}  // namespace linkreport::owners

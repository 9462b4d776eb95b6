// SPDX-License-Identifier: MIT
// The label of each kind of owner, with and without a name, and with names
// that would drive a terminal.

#include "hostmodel/owner_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace linkreport::hostreport {
namespace {

using owners::Owner;
using Kind = Owner::Kind;

const std::string id = "1b15d7c7d66d0e3f4a5b6c7d8e9f00112233445566778899aabbccddeeff0011";
const std::string uid = "1c2d3e4f-0a1b-4c5d-8e9f-0123456789ab";

TEST(OwnerLine, NamesEachKindOfOwner) {
    struct Case {
        Owner owner;
        std::string line;
    };
    const Case cases[] = {
        {{Kind::docker, id, "web", "", ""}, "Docker container web (1b15d7c7d66d)"},
        {{Kind::docker, id, "", "", ""}, "Docker container 1b15d7c7d66d"},
        {{Kind::podman, id, "db", "", ""}, "Podman container db (1b15d7c7d66d)"},
        {{Kind::podmanPod, id, "", "", ""}, "Podman pod 1b15d7c7d66d"},
        {{Kind::podmanPod, id, "shop", "", ""}, "Podman pod shop (1b15d7c7d66d)"},
        {{Kind::kubernetesPod, "", "nginx-7f9c", uid, "default"},
         "Kubernetes pod default/nginx-7f9c (uid " + uid + ")"},
        {{Kind::kubernetesPod, "", "nginx-7f9c", uid, ""},
         "Kubernetes pod nginx-7f9c (uid " + uid + ")"},
        {{Kind::kubernetesPod, "", "", uid, ""}, "Kubernetes pod " + uid},
        {{Kind::containerd, id, "", "", ""}, "containerd container 1b15d7c7d66d"},
        {{Kind::crio, id, "k8s_nginx_web_default_1c2d_0", "", ""},
         "CRI-O container k8s_nginx_web_default_1c2d_0 (1b15d7c7d66d)"},
        {{Kind::nerdctl, id, "", "", ""}, "nerdctl container 1b15d7c7d66d"},
        {{Kind::lxc, "", "c1", "", ""}, "LXC container c1"},
        {{Kind::machine, "", "build-host", "", ""}, "systemd machine build-host"},
        {{Kind::docker, id, "a\x1b[2J\u202e(x),y\nz", "", ""},
         R"(Docker container a\x1b[2J\xe2\x80\xae\x28x\x29\x2cy\x0az (1b15d7c7d66d))"},
        {{Kind::crio, id, "k8s:a", "", ""}, R"(CRI-O container k8s\x3aa (1b15d7c7d66d))"},
        {{Kind::kubernetesPod, "", "p\x1b", uid, "n\n"},
         R"(Kubernetes pod n\x0a/p\x1b (uid )" + uid + ")"},
        {{Kind::lxc, "", "\xff", "", ""}, R"(LXC container \xff)"},
        // Kubernetes names never hold "/": one there is escaped, so that the
        // line still splits at its own.
        {{Kind::kubernetesPod, "", "b\nc/d", uid, "a\x1b/b"},
         R"(Kubernetes pod a\x1b\x2fb/b\x0ac\x2fd (uid )" + uid + ")"},
        // Nor do container names: a forged one cannot pass for a pod's.
        {{Kind::crio, id, "kube-system/etcd-forged", "", ""},
         R"(CRI-O container kube-system\x2fetcd-forged (1b15d7c7d66d))"},
        {{Kind::podman, id, "", "", "", 1000}, "Podman container 1b15d7c7d66d (user 1000)"},
        {{Kind::lxc, "", "c1", "", "", 0}, "LXC container c1 (user 0)"},
        {{Kind::kubernetesPod, "", "", uid, "", 1000}, "Kubernetes pod " + uid + " (user 1000)"},
        {{Kind::docker, id, "", "", "", std::nullopt, false},
         "Docker container 1b15d7c7d66d (unconfirmed)"},
    };
    for (const auto& [owner, line] : cases) {
        EXPECT_EQ(ownerLine(owner), line);
    }
}

}  // namespace
}  // namespace linkreport::hostreport

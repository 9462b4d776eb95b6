// SPDX-License-Identifier: MIT
// The text that names an owner in a namespace header and on a peer line.
#pragma once

#include <string>
#include <string_view>

#include "owners/owner.h"

namespace linkreport::hostreport {

// "Docker container web (1b15d7c7d66d)", or "Docker container 1b15d7c7d66d"
// when no name was found; "Kubernetes pod default/nginx (uid UID)";
// "LXC container NAME"; then " (user UID)" for a user's owner and
// " (unconfirmed)" for a container that its runtime's record does not put
// there. IDs are shortened to their first 12 hex digits, as the runtimes'
// own listings show them. Names, which containers write, are escaped as a
// header's names are, "(", ")", "," and ":" too, so that the label stays
// one field of a peer line, and "/" as a pod's.
std::string ownerLine(const owners::Owner& owner);

// The kind as the JSON document and the metrics name it: "docker",
// "podman-pod", "kubernetes-pod"...
std::string_view ownerKindName(owners::Owner::Kind kind);

// An ID as the runtimes' own listings show it: its first 12 hex digits.
std::string_view shortId(std::string_view id);

// A pod's namespace or name, or a container's name, escaped as a header's
// names are, and "/" as \x2f: no such name holds one, and the text splits
// a pod's at it.
void appendEscapedPodField(std::string& out, std::string_view field);

}  // namespace linkreport::hostreport

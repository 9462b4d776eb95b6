// SPDX-License-Identifier: MIT
// The walk of /proc: each process's network namespace and name, the
// namespaces its threads are in and its descriptors hold, and its mount
// namespace.
#pragma once

#include <string>

#include "netns/mounts.h"
#include "netns/namespace_census.h"
#include "netns/namespaces.h"

namespace linkreport::netns {

// This process first, then the nsfs mounts of its own mount namespace
// (MountNamespaces::readOwn), then every other process.
void walkProcesses(const std::string& procRoot, NamespaceCensus& census, MountNamespaces& mounts,
                   const ProcessVisitor& visit);

}  // namespace linkreport::netns

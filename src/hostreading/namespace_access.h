// SPDX-License-Identifier: MIT
// How the host reading reaches namespaces and starts its thread.
#pragma once

#include <functional>
#include <variant>

#include "netns/namespaces.h"

namespace linkreport::hostreport {

// The system's calls in the program (systemNamespaceAccess), a script in
// tests.
class NamespaceAccess {
public:
    NamespaceAccess() = default;
    NamespaceAccess(const NamespaceAccess&) = delete;
    NamespaceAccess& operator=(const NamespaceAccess&) = delete;
    virtual ~NamespaceAccess() = default;

    // As netns::openCurrentNamespace, netns::NamespaceOpener::open and
    // netns::enterNamespace (the calling thread only).
    virtual std::variant<netns::UniqueFd, int> openCurrent() = 0;
    virtual std::variant<netns::UniqueFd, int> open(const netns::NetworkNamespace& space) = 0;
    virtual int enter(const netns::UniqueFd& space) = 0;
    // Runs `work` on a thread of its own, started where the caller is, and
    // `meanwhile` on the calling thread, and returns once both have ended:
    // 0, or the errno of starting the thread, with neither run. What
    // `meanwhile` throws is thrown once `work` has ended.
    virtual int runBeside(const std::function<void()>& work,
                          const std::function<void()>& meanwhile) = 0;
};

NamespaceAccess& systemNamespaceAccess();

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
#include "hostreport/selection.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace linkreport::hostreport {
namespace {

bool ownerMeets(const owners::Owner& owner, std::string_view text) {
    if (text.empty()) return false;
    if (owner.name == text) return true;
    if (!owner.podNamespace.empty() &&
        text.size() == owner.podNamespace.size() + 1 + owner.name.size() &&
        text.starts_with(owner.podNamespace) && text[owner.podNamespace.size()] == '/' &&
        text.ends_with(owner.name)) {
        return true;
    }
    return std::string_view(owner.id).starts_with(text) ||
           std::string_view(owner.uid).starts_with(text);
}

bool namespaceMeets(const netns::NetworkNamespace& space, std::string_view text) {
    std::uint64_t inode = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), inode);
    if (error == std::errc() && end == text.data() + text.size())
        return space.id && space.id->inode == inode;
    return std::any_of(space.mountPaths.begin(), space.mountPaths.end(),
                       [&](const netns::MountPath& mount) { return mount.path == text; });
}

}  // namespace

Shown shownOf(const HostModel& model, const Selection& selection) {
    const std::size_t count = model.reading.namespaces.size();
    Shown shown;
    shown.spaces.assign(count, false);
    shown.links.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        shown.links[i].assign(model.reading.namespaces[i].dump.links.links.size(), false);
    std::vector<pairing::LinkRef> farEnds;
    for (std::size_t i = 0; i < count && i < model.discovery.namespaces.size(); ++i) {
        const NamespaceReading& space = model.reading.namespaces[i];
        if (selection.netns && !namespaceMeets(model.discovery.namespaces[i], *selection.netns))
            continue;
        if (selection.owner &&
            std::none_of(space.owners.begin(), space.owners.end(), [&](const owners::Owner& owner) {
                return ownerMeets(owner, *selection.owner);
            }))
            continue;
        // A namespace chosen by itself is shown even where it has no links.
        if (!selection.link) shown.spaces[i] = true;
        const auto& links = space.dump.links.links;
        for (std::size_t k = 0; k < links.size(); ++k) {
            if (selection.link && links[k].name != *selection.link) continue;
            shown.spaces[i] = true;
            shown.links[i][k] = true;
            if (i < model.ends.size() && k < model.ends[i].size()) {
                const pairing::LinkEnds& ends = model.ends[i][k];
                if (const auto& far = ends.provenPeer ? ends.provenPeer : ends.peerAt)
                    farEnds.push_back(*far);
            }
        }
        shown.matched = shown.matched || shown.spaces[i];
    }
    // What the reading could not see of a namespace is said wherever the
    // namespace is, so a selection never hides it.
    for (std::size_t i = 0; i < count; ++i) {
        if (faultOf(model.reading.namespaces[i])) shown.spaces[i] = true;
    }
    for (const pairing::LinkRef far : farEnds) {
        shown.spaces[far.space] = true;
        shown.links[far.space][far.link] = true;
    }
    return shown;
}

}  // namespace linkreport::hostreport

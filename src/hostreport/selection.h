// SPDX-License-Identifier: MIT
// What --owner, --link and --netns select of a host model: the namespaces
// and links a view shows. Selecting never changes the model, so the ledger
// and the exit status stay those of the whole reading.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "hostmodel/host_model.h"

namespace linkreport::hostreport {

// The criteria given; a namespace or link is selected when it meets all.
struct Selection {
    // An owner's name, a pod's "NAMESPACE/NAME", or a prefix of an ID or UID.
    std::optional<std::string> owner{};
    // A link's name, as the kernel holds it.
    std::optional<std::string> link{};
    // A namespace's inode in decimal, or one of its mount paths.
    std::optional<std::string> netns{};

    bool empty() const { return !owner && !link && !netns; }
};

// What a view shows of the model.
struct Shown {
    // For each namespace, whether its header (or its brief lines) is shown.
    std::vector<bool> spaces{};
    // For each link of each namespace, whether it is shown.
    std::vector<std::vector<bool>> links{};
    // Whether any namespace or link met the criteria.
    bool matched = false;
};

// What `selection` selects of `model`: the namespaces and links that meet
// it, the far end of every veth among those links, so that both sides of a
// pair are shown, and every namespace whose links or addresses could not
// be read, with none of its links, so that its error line is still said.
Shown shownOf(const HostModel& model, const Selection& selection);

// Whether a view given `shown` (none for everything) shows namespace
// `space`, or link `link` of it.
inline bool showsSpace(const Shown* shown, std::size_t space) {
    return shown == nullptr || shown->spaces[space];
}
inline bool showsLink(const Shown* shown, std::size_t space, std::size_t link) {
    return shown == nullptr || shown->links[space][link];
}

// The line a selection that matched nothing is said with, newline included.
inline constexpr std::string_view noMatchLine =
    "No network namespace or link matches the selection\n";

}  // namespace linkreport::hostreport

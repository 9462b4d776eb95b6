// SPDX-License-Identifier: MIT
// The /proc texts that lead from a container's first process to its
// conmon, and conmon's name for the container.

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "owners/parse.h"

namespace linkreport::owners {

std::optional<pid_t> parseParentPid(std::string_view stat, pid_t pid) {
    // PID (COMM) STATE PPID …, where COMM may hold spaces and parentheses
    // of its own: only the last ")" closes it.
    pid_t statPid = 0;
    const auto [pidEnd, pidError] =
        std::from_chars(stat.data(), stat.data() + stat.size(), statPid);
    const std::size_t close = stat.rfind(')');
    if (pidError != std::errc{} || statPid != pid || close == std::string_view::npos ||
        stat.substr(static_cast<std::size_t>(pidEnd - stat.data()), 2) != " (") {
        return std::nullopt;
    }
    const std::string_view rest = stat.substr(close + 1);
    // " S PPID ": a space, one state letter, a space.
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') {
        return std::nullopt;
    }
    pid_t parent = 0;
    const auto [end, error] = std::from_chars(rest.data() + 3, rest.data() + rest.size(), parent);
    if (error != std::errc{} || parent <= 0 || end == rest.data() + 3) {
        return std::nullopt;
    }
    return parent;
}

std::optional<std::string> parseConmonName(std::string_view cmdline, std::string_view id) {
    std::vector<std::string_view> arguments;
    std::size_t start = 0;
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string_view::npos) {
            end = cmdline.size();
        }
        arguments.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    if (arguments.empty() || !arguments[0].ends_with("conmon")) {
        return std::nullopt;
    }
    std::optional<std::string_view> container;
    std::optional<std::string_view> name;
    // Each option takes the next argument as its value, so a value that
    // reads "-n" is never taken for the option.
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        if ((option == "-c" || option == "--cid") && !container) {
            container = arguments[++i];
        } else if ((option == "-n" || option == "--name") && !name) {
            name = arguments[++i];
        }
    }
    if (container != id || !name || name->empty()) {
        return std::nullopt;
    }
    return std::string(*name);
}

}  // namespace linkreport::owners

// SPDX-License-Identifier: MIT
// The /proc texts that lead from a container's first process to its
// conmon, and conmon's name for the container.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "owners/parse.h"

namespace linkreport::owners {

namespace {

// The fields after COMM of a /proc/PID/stat text whose PID field is `pid`:
// "STATE PPID …". COMM may hold spaces and parentheses of its own, so only
// the last ")" closes it.
std::optional<std::string_view> fieldsAfterComm(std::string_view stat, pid_t pid) {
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
    return rest.substr(1);
}

// Field `index` (0: the state) of what fieldsAfterComm gives, as a number.
template <typename Number>
std::optional<Number> numberField(std::string_view fields, std::size_t index) {
    for (std::size_t i = 0; i < index; ++i) {
        const std::size_t space = fields.find(' ');
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        fields.remove_prefix(space + 1);
    }
    Number value{};
    const auto [end, error] = std::from_chars(fields.data(), fields.data() + fields.size(), value);
    if (error != std::errc{} || end == fields.data() ||
        (end != fields.data() + fields.size() && *end != ' ' && *end != '\n')) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<pid_t> parseParentPid(std::string_view stat, pid_t pid) {
    const auto fields = fieldsAfterComm(stat, pid);
    const auto parent = fields ? numberField<pid_t>(*fields, 1) : std::nullopt;
    return parent && *parent > 0 ? parent : std::nullopt;
}

bool runsAsRoot(std::string_view status) {
    const std::size_t at = status.find("\nUid:");
    if (at == std::string_view::npos) {
        return false;
    }
    std::string_view line = status.substr(at + 5);
    line = line.substr(0, line.find('\n'));
    // "Uid:\tREAL\tEFFECTIVE\tSAVED\tFS".
    return line == "\t0\t0\t0\t0";
}

std::optional<std::uint64_t> parseStartTicks(std::string_view stat, pid_t pid) {
    // starttime is field 22 of the line, the 20th after COMM.
    const auto fields = fieldsAfterComm(stat, pid);
    return fields ? numberField<std::uint64_t>(*fields, 19) : std::nullopt;
}

std::optional<std::int64_t> parseBootTime(std::string_view procStat) {
    std::size_t start = 0;
    while (start < procStat.size()) {
        std::size_t end = procStat.find('\n', start);
        if (end == std::string_view::npos) {
            end = procStat.size();
        }
        const std::string_view line = procStat.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("btime ")) {
            std::int64_t seconds = 0;
            const auto [at, error] =
                std::from_chars(line.data() + 6, line.data() + line.size(), seconds);
            if (error == std::errc{} && at == line.data() + line.size() && seconds > 0) {
                return seconds;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<pid_t> parsePidFile(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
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

// SPDX-License-Identifier: MIT
#include "base/mountinfo.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace linkreport::base {

namespace {

// Fields before the separator: ID, PARENT, MAJOR:MINOR, ROOT, MOUNTPOINT,
// OPTIONS, then any optional ones; after it: FSTYPE, SOURCE, SUPEROPTS.
constexpr std::size_t leadingFields = 6;
constexpr std::size_t trailingFields = 3;

// A read of this size holds a few dozen lines; a longer line makes it grow.
constexpr std::size_t pieceSize = std::size_t{64} << 10U;

std::optional<char> escapedByte(std::string_view digits) {
    if (digits == "040") return ' ';
    if (digits == "011") return '\t';
    if (digits == "012") return '\n';
    if (digits == "134") return '\\';
    return std::nullopt;
}

std::optional<unsigned> decimal(std::string_view digits) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

void takeLine(std::string_view line, const MountinfoLineTaker& take) {
    if (const auto fields = mountinfoFields(line)) take(*fields);
}

}  // namespace

std::optional<MountinfoFields> mountinfoFields(std::string_view line) {
    std::array<std::string_view, leadingFields> leading{};
    std::size_t start = 0;
    const auto nextField = [&]() -> std::optional<std::string_view> {
        if (start > line.size()) return std::nullopt;
        const std::size_t space = std::min(line.find(' ', start), line.size());
        const std::string_view field = line.substr(start, space - start);
        start = space + 1;
        return field;
    };
    for (std::string_view& field : leading) {
        const auto got = nextField();
        if (!got) return std::nullopt;
        field = *got;
    }
    for (;;) {
        const auto optional = nextField();
        if (!optional) return std::nullopt;
        if (*optional == "-") break;
    }
    std::array<std::string_view, trailingFields> trailing{};
    for (std::string_view& field : trailing) {
        const auto got = nextField();
        if (!got) return std::nullopt;
        field = *got;
    }
    if (start <= line.size()) return std::nullopt;
    return MountinfoFields{leading[2], leading[3], leading[4], trailing[0], trailing[2]};
}

std::optional<std::string> unescapedMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\t') return std::nullopt;
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        const auto byte = escapedByte(field.substr(i + 1, 3));
        if (!byte) return std::nullopt;
        out.push_back(*byte);
        i += 3;
    }
    return out;
}

std::optional<std::string> mountPointPath(std::string_view field) {
    auto path = unescapedMountField(field);
    if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::uint64_t> mountDevice(std::string_view field) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto major = decimal(field.substr(0, colon));
    const auto minor = decimal(field.substr(colon + 1));
    if (!major || !minor) return std::nullopt;
    return static_cast<std::uint64_t>(::makedev(*major, *minor));
}

void forEachMountinfoLine(std::string_view text, const MountinfoLineTaker& take) {
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        takeLine(text.substr(0, newline), take);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
}

int readMountinfo(const UniqueFd& fd, std::size_t& budget, const MountinfoLineTaker& take) {
    std::string buffer(pieceSize, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
        char* room = buffer.data() + filled;
        std::size_t wanted = std::min(buffer.size() - filled, budget);
        // With the budget spent, one byte more tells the end from the rest.
        char probe = 0;
        if (wanted == 0) {
            room = &probe;
            wanted = 1;
        }
        const ssize_t got = ::read(fd.get(), room, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (room == &probe) {
            if (got == 0) break;
            return EFBIG;
        }
        if (got == 0) break;
        budget -= static_cast<std::size_t>(got);
        const std::size_t end = filled + static_cast<std::size_t>(got);
        std::size_t lineStart = 0;
        for (const char* newline = nullptr;
             (newline = static_cast<const char*>(
                  std::memchr(buffer.data() + lineStart, '\n', end - lineStart))) != nullptr;) {
            const auto at = static_cast<std::size_t>(newline - buffer.data());
            takeLine(std::string_view(buffer).substr(lineStart, at - lineStart), take);
            lineStart = at + 1;
        }
        std::memmove(buffer.data(), buffer.data() + lineStart, end - lineStart);
        filled = end - lineStart;
    }
    takeLine(std::string_view(buffer).substr(0, filled), take);
    return 0;
}

}  // namespace linkreport::base

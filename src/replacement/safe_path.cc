// SPDX-License-Identifier: MIT
#include "replacement/safe_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"

namespace linkreport::replacement {

namespace {

// As the kernel allows (MAXSYMLINKS).
constexpr int mostLinks = 40;

std::optional<std::string> fileText(const char* path) {
    const base::Opened opened = base::openAt(AT_FDCWD, path, O_RDONLY);
    std::string text;
    if (!opened.fd ||
        base::readAtMost(opened.fd, 256, 64 * 1024, base::ReadEnd::atEndOfFile, text) != 0) {
        return std::nullopt;
    }
    return text;
}

// The numbers of `text`, separated by blanks and newlines.
std::vector<std::uint64_t> numbersOf(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (at != end) {
        if (*at == ' ' || *at == '\n' || *at == '\t') {
            ++at;
            continue;
        }
        std::uint64_t value = 0;
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc()) break;
        numbers.push_back(value);
        at = next;
    }
    return numbers;
}

// The overflow uid when this user namespace maps no one to it, so that it
// stands for owners outside the namespace; none otherwise.
std::optional<unsigned> unmappedOverflowUid() {
    const std::optional<std::string> overflow = fileText("/proc/sys/kernel/overflowuid");
    const std::optional<std::string> map = fileText("/proc/self/uid_map");
    if (!overflow || !map) return std::nullopt;
    const std::vector<std::uint64_t> overflowUid = numbersOf(*overflow);
    if (overflowUid.size() != 1) return std::nullopt;
    const std::vector<std::uint64_t> ranges = numbersOf(*map);
    // Each line: first uid inside, first uid outside, count.
    for (std::size_t i = 0; i + 2 < ranges.size(); i += 3) {
        if (overflowUid[0] >= ranges[i] && overflowUid[0] - ranges[i] < ranges[i + 2]) {
            return std::nullopt;
        }
    }
    return static_cast<unsigned>(overflowUid[0]);
}

// The last thing the walk passed, whose owner decides where it may go.
struct Passed {
    std::string name;
    unsigned owner = 0;
};

class Walk {
public:
    Walk() : overflowRoot_(unmappedOverflowUid()) {}

    PlaceOfFile follow(std::string_view path);

private:
    bool isRoot(unsigned owner) const { return owner == 0 || owner == overflowRoot_; }

    // Moves on to `name`, owned by `owner`, unless that would leave a
    // user's hands for someone else's.
    std::optional<UnsafeStep> pass(std::string_view name, unsigned owner) {
        if (!isRoot(passed_.owner) && passed_.owner != owner) {
            return UnsafeStep{.from = passed_.name,
                              .fromOwner = passed_.owner,
                              .to = std::string(name),
                              .toOwner = owner};
        }
        passed_ = {std::string(name), owner};
        return std::nullopt;
    }

    // Makes `fd` the directory the walk is in.
    std::optional<PlaceOfFile> enter(std::string_view name, base::UniqueFd fd) {
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) return PathError{errno};
        if (const auto unsafe = pass(name, status.st_uid)) return *unsafe;
        directory_ = std::move(fd);
        return std::nullopt;
    }

    std::optional<unsigned> overflowRoot_;
    base::UniqueFd directory_;
    Passed passed_;
};

// Whether `path` can only name a directory: it is empty, or its last
// component is "", "." or "..".
bool namesADirectory(std::string_view path) {
    const std::string_view last = path.substr(path.rfind('/') + 1);
    return last.empty() || last == "." || last == "..";
}

PlaceOfFile Walk::follow(std::string_view path) {
    if (path.empty()) return PathError{ENOENT};
    if (namesADirectory(path)) return NotRegularFile{};
    std::string todo(path);
    const bool absolute = todo.front() == '/';
    base::Opened start = base::openAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY);
    if (!start.fd) return PathError{start.error};
    struct stat status {};
    if (::fstat(start.fd.get(), &status) != 0) return PathError{errno};
    passed_ = {absolute ? "/" : ".", status.st_uid};
    directory_ = std::move(start.fd);
    int links = 0;
    std::size_t at = 0;
    while (true) {
        while (at < todo.size() && todo[at] == '/')
            ++at;
        const std::size_t slash = todo.find('/', at);
        const bool last = slash == std::string::npos;
        const std::string name = todo.substr(at, last ? std::string::npos : slash - at);
        at = last ? todo.size() : slash;
        if (name == ".") continue;
        if (name == "..") {
            base::Opened parent = base::openAt(directory_.get(), "..", O_PATH | O_DIRECTORY);
            if (!parent.fd) return PathError{parent.error};
            if (auto refused = enter(name, std::move(parent.fd))) return std::move(*refused);
            continue;
        }
        base::Opened child = base::openAt(directory_.get(), name.c_str(), O_PATH | O_NOFOLLOW);
        if (!child.fd) {
            if (last && child.error == ENOENT) return FilePlace{std::move(directory_), name};
            return PathError{child.error};
        }
        if (::fstat(child.fd.get(), &status) != 0) return PathError{errno};
        if (S_ISLNK(status.st_mode)) {
            if (++links > mostLinks) return PathError{ELOOP};
            if (const auto unsafe = pass(name, status.st_uid)) return *unsafe;
            std::string target(PATH_MAX, '\0');
            // An O_PATH descriptor of the link itself, read with an empty name.
            const ssize_t length = ::readlinkat(child.fd.get(), "", target.data(), target.size());
            if (length < 0) return PathError{errno};
            if (length == 0) return PathError{ENOENT};
            if (static_cast<std::size_t>(length) == target.size()) return PathError{ENAMETOOLONG};
            target.resize(static_cast<std::size_t>(length));
            if (last && namesADirectory(target)) return NotRegularFile{};
            todo = target + todo.substr(at);
            at = 0;
            if (target.front() == '/') {
                base::Opened root = base::openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
                if (!root.fd) return PathError{root.error};
                if (auto refused = enter("/", std::move(root.fd))) return std::move(*refused);
            }
            continue;
        }
        if (last) {
            if (!S_ISREG(status.st_mode)) return NotRegularFile{};
            return FilePlace{std::move(directory_), name};
        }
        if (!S_ISDIR(status.st_mode)) return PathError{ENOTDIR};
        if (auto refused = enter(name, std::move(child.fd))) return std::move(*refused);
    }
}

}  // namespace

PlaceOfFile placeOfFile(std::string_view path) {
    return Walk().follow(path);
}

}  // namespace linkreport::replacement

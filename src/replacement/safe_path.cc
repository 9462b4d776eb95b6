// SPDX-License-Identifier: MIT
#include "replacement/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/file_reads.h"

namespace linkreport::replacement {

namespace {

// As the kernel allows (MAXSYMLINKS).
constexpr int mostLinks = 40;

std::optional<std::string> fileText(const char* path) {
    const base::Opened opened = base::openAt(AT_FDCWD, path, O_RDONLY);
    std::string text;
    if (!opened.fd || base::readAtMost(opened.fd, 256, std::size_t{64} * 1024,
                                       base::ReadEnd::atEndOfFile, text) != 0) {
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
    bool link = false;
};

// Whether `path` can only name a directory: it is empty, or its last
// component is "", "." or "..".
bool namesADirectory(std::string_view path) {
    const std::string_view last = path.substr(path.rfind('/') + 1);
    return last.empty() || last == "." || last == "..";
}

// A walk's result once it ends; none while it goes on.
using Ended = std::optional<PlaceOfFile>;

class Walk {
public:
    Walk() : overflowRoot_(unmappedOverflowUid()) {}

    PlaceOfFile follow(std::string_view path);

private:
    bool isRoot(unsigned owner) const { return owner == 0 || owner == overflowRoot_; }

    // Moves on to `name`, owned by `owner`, unless that would leave a
    // user's hands for someone else's.
    Ended pass(std::string_view name, unsigned owner) {
        if (!isRoot(passed_.owner) && passed_.owner != owner) {
            return UnsafeStep{.from = passed_.name,
                              .fromOwner = passed_.owner,
                              .to = std::string(name),
                              .toOwner = owner};
        }
        passed_ = {std::string(name), owner, false};
        return std::nullopt;
    }

    // How a directory is reached, which decides whether its owner is
    // checked.
    enum class Reached { atStart, asChild, otherwise };

    // Makes `fd`, the directory `name` owned by `owner`, the current one,
    // once passing to it is allowed. A child directory of root's is entered
    // from anyone's: no user can make one, nor bring one in from outside
    // the directories the user may write (a directory has one name, and a
    // sticky directory keeps others' entries where they are), so it is
    // where root put it; Debian's textfile directory is such a one. Not
    // so one that a user's link names: the link chose it.
    Ended enter(base::UniqueFd fd, std::string_view name, unsigned owner, Reached reached) {
        if (reached == Reached::atStart ||
            (reached == Reached::asChild && isRoot(owner) && !passed_.link)) {
            passed_ = {std::string(name), owner};
        } else if (Ended unsafe = pass(name, owner)) {
            return unsafe;
        }
        directory_ = std::move(fd);
        return std::nullopt;
    }

    // Opens `directory` under `from` and enters it as `name`.
    Ended openAndEnter(int from, const char* directory, std::string_view name, Reached reached) {
        base::Opened opened = base::openAt(from, directory, O_PATH | O_DIRECTORY);
        struct stat status {};
        if (!opened.fd) return PathError{opened.error};
        if (::fstat(opened.fd.get(), &status) != 0) return PathError{errno};
        return enter(std::move(opened.fd), name, status.st_uid, reached);
    }

    // The next component of what is left of the path, and whether it is
    // the last.
    std::pair<std::string, bool> nextComponent() {
        while (at_ < todo_.size() && todo_[at_] == '/')
            ++at_;
        const std::size_t slash = todo_.find('/', at_);
        const bool last = slash == std::string::npos;
        std::string name = todo_.substr(at_, last ? std::string::npos : slash - at_);
        at_ = last ? todo_.size() : slash;
        return {std::move(name), last};
    }

    Ended step(const std::string& name, bool last);
    Ended throughLink(const std::string& name, const base::UniqueFd& link, unsigned owner,
                      bool last);

    std::optional<unsigned> overflowRoot_;
    base::UniqueFd directory_;
    Passed passed_;
    std::string todo_;
    std::size_t at_ = 0;
    int links_ = 0;
};

PlaceOfFile Walk::follow(std::string_view path) {
    if (path.empty()) return PathError{ENOENT};
    if (namesADirectory(path)) return NotRegularFile{};
    todo_ = path;
    const bool absolute = todo_.front() == '/';
    if (Ended failed =
            openAndEnter(AT_FDCWD, absolute ? "/" : ".", absolute ? "/" : ".", Reached::atStart)) {
        return std::move(*failed);
    }
    while (true) {
        const auto [name, last] = nextComponent();
        if (Ended ended = step(name, last)) return std::move(*ended);
    }
}

Ended Walk::step(const std::string& name, bool last) {
    if (name == ".") return std::nullopt;
    if (name == "..") return openAndEnter(directory_.get(), "..", name, Reached::otherwise);
    base::Opened child = base::openAt(directory_.get(), name.c_str(), O_PATH | O_NOFOLLOW);
    if (!child.fd) {
        if (last && child.error == ENOENT) return FilePlace{std::move(directory_), name};
        return PathError{child.error};
    }
    struct stat status {};
    if (::fstat(child.fd.get(), &status) != 0) return PathError{errno};
    if (S_ISLNK(status.st_mode)) return throughLink(name, child.fd, status.st_uid, last);
    if (last) {
        if (!S_ISREG(status.st_mode)) return NotRegularFile{};
        return FilePlace{std::move(directory_), name};
    }
    if (!S_ISDIR(status.st_mode)) return PathError{ENOTDIR};
    // The descriptor that was checked is the one kept: nothing can be
    // swapped in between.
    return enter(std::move(child.fd), name, status.st_uid, Reached::asChild);
}

// Puts the target of the link before what is left of the path, from "/"
// for an absolute one.
Ended Walk::throughLink(const std::string& name, const base::UniqueFd& link, unsigned owner,
                        bool last) {
    if (++links_ > mostLinks) return PathError{ELOOP};
    if (Ended unsafe = pass(name, owner)) return unsafe;
    passed_.link = true;
    std::string target(PATH_MAX, '\0');
    // An O_PATH descriptor of the link itself, read with an empty name.
    const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
    if (length < 0) return PathError{errno};
    if (length == 0) return PathError{ENOENT};
    if (static_cast<std::size_t>(length) == target.size()) return PathError{ENAMETOOLONG};
    target.resize(static_cast<std::size_t>(length));
    if (last && namesADirectory(target)) return NotRegularFile{};
    target.append(todo_, at_);
    todo_ = std::move(target);
    at_ = 0;
    if (todo_.front() == '/') return openAndEnter(AT_FDCWD, "/", "/", Reached::otherwise);
    return std::nullopt;
}

}  // namespace

PlaceOfFile placeOfFile(std::string_view path) {
    return Walk().follow(path);
}

}  // namespace linkreport::replacement

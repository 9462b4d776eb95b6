// SPDX-License-Identifier: MIT
// The one owner of a file descriptor, for every layer.
#pragma once

#include <unistd.h>

#include <utility>

namespace linkreport::base {

struct SystemClose {
    void operator()(int fd) const { ::close(fd); }
};

// Owns one descriptor and closes it through `Close` on every path: the
// system's close, or a seam through which a test's fake kernel sees it.
template <typename Close = SystemClose>
class BasicUniqueFd {
public:
    BasicUniqueFd() = default;
    explicit BasicUniqueFd(int fd, Close close = {}) : close_(std::move(close)), fd_(fd) {}
    BasicUniqueFd(BasicUniqueFd&& other) noexcept
        : close_(std::move(other.close_)), fd_(std::exchange(other.fd_, -1)) {}
    BasicUniqueFd& operator=(BasicUniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            close_ = std::move(other.close_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    BasicUniqueFd(const BasicUniqueFd&) = delete;
    BasicUniqueFd& operator=(const BasicUniqueFd&) = delete;
    ~BasicUniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    const Close& closer() const { return close_; }

    void reset() {
        if (fd_ >= 0) close_(std::exchange(fd_, -1));
    }

private:
    [[no_unique_address]] Close close_{};
    int fd_ = -1;
};

using UniqueFd = BasicUniqueFd<>;

}  // namespace linkreport::base

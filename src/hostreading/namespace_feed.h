// SPDX-License-Identifier: MIT
// Namespaces handed from the discovering thread to the reading thread as
// they are found, and then the whole discovery.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "netns/namespaces.h"

namespace linkreport::hostreport {

class NamespaceFeed {
public:
    void push(const netns::NetworkNamespace& space) {
        const std::lock_guard lock(mutex_);
        if (closed_) return;
        pending_.push_back(space);
        ready_.notify_one();
    }

    // Discovery is over, and `discovery` is what it found; or one side gave
    // up (nullptr), and nothing more is to be read.
    void close(const netns::Discovery* discovery) {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            discovery_ = discovery;
            if (discovery == nullptr) pending_.clear();
        }
        ready_.notify_one();
    }

    // The next namespace found, waiting for it; none once discovery is over
    // and every one was taken.
    std::optional<netns::NetworkNamespace> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !pending_.empty(); });
        if (pending_.empty()) return std::nullopt;
        std::optional<netns::NetworkNamespace> space(std::move(pending_.front()));
        pending_.pop_front();
        return space;
    }

    // Once next() has come back empty: the whole discovery, or nullptr.
    const netns::Discovery* discovery() {
        const std::lock_guard lock(mutex_);
        return discovery_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<netns::NetworkNamespace> pending_;
    bool closed_ = false;
    const netns::Discovery* discovery_ = nullptr;
};

}  // namespace linkreport::hostreport

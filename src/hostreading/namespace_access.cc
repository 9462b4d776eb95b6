// SPDX-License-Identifier: MIT
#include "hostreading/namespace_access.h"

#include "hostreading/descriptor_shares.h"

#include <system_error>
#include <thread>

namespace linkreport::hostreport {
namespace {

using netns::NetworkNamespace;
using netns::UniqueFd;

class SystemNamespaceAccess final : public NamespaceAccess {
public:
    std::variant<UniqueFd, int> openCurrent() override { return netns::openCurrentNamespace(); }
    std::variant<UniqueFd, int> open(const NetworkNamespace& space) override {
        return opener_.open(space);
    }
    int enter(const UniqueFd& space) override { return netns::enterNamespace(space); }
    int runBeside(const std::function<void()>& work,
                  const std::function<void()>& meanwhile) override {
        // The table is grown once while this is the only thread, rather
        // than kept under 64 descriptors.
        growDescriptorTable();
        std::thread thread;
        try {
            thread = std::thread([&work] { work(); });
        } catch (const std::system_error& error) {
            return error.code().value();
        }
        try {
            meanwhile();
        } catch (...) {
            thread.join();
            throw;
        }
        thread.join();
        return 0;
    }

private:
    netns::NamespaceOpener opener_;
};

}  // namespace

NamespaceAccess& systemNamespaceAccess() {
    static SystemNamespaceAccess access;
    return access;
}

}  // namespace linkreport::hostreport

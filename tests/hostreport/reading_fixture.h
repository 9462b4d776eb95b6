// SPDX-License-Identifier: MIT
// The host reading over made-up discoveries, a fake namespace access and the
// scripted kernel, written as text for the tests to compare.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <linux/rtnetlink.h>

#include "hostmodel/exit_status.h"
#include "hostreading/host_owners.h"
#include "hostreading/host_reader.h"
#include "hostreading/namespace_access.h"
#include "hostreport/text_report.h"
#include "support/fake_kernel.h"
#include "support/message_builder.h"
#include "support/scripted_report.h"

namespace linkreport::hostreport::fixture {

using netns::Discovery;
using netns::MountPath;
using netns::NamespaceId;
using netns::NetworkNamespace;
using netns::ProcessEntry;
using netns::UniqueFd;
using styling::ColourProfile;
// The scripted kernel and what the report tests share.
using namespace linkreport::testing;

// Descriptors handed out for namespace i are numbered from fdBase + 10 * i,
// so that every NETNSA_FD names the namespace it was opened for.
constexpr int fdBase = 500;

// Opens and enters nothing: hands out descriptors of /dev/null numbered by
// namespace, fails as scripted, and records what it was asked, on which
// thread, and how many of its descriptors were open at once.
class FakeAccess final : public NamespaceAccess {
public:
    explicit FakeAccess(const Discovery& discovery) : discovery_(discovery) {}

    std::variant<UniqueFd, int> openCurrent() override {
        for (std::size_t i = 0; i < discovery_.namespaces.size(); ++i) {
            if (discovery_.namespaces[i].current) return make(i);
        }
        return ENOENT;
    }
    std::variant<UniqueFd, int> open(const NetworkNamespace& space) override {
        const std::size_t i = indexOf(space);
        if (throwOnOpen) throw std::bad_alloc();
        if (const auto found = openFailures.find(i); found != openFailures.end()) {
            return found->second;
        }
        if (const auto found = firstOpenFailures.find(i); found != firstOpenFailures.end()) {
            const int error = found->second;
            firstOpenFailures.erase(found);
            return error;
        }
        if (descriptorLimit && openNow() >= *descriptorLimit) return EMFILE;
        return make(i);
    }
    int enter(const UniqueFd& target) override {
        const std::size_t i = spaceOf(target.get());
        entered.push_back(i);
        enteringThreads.push_back(std::this_thread::get_id());
        const auto found = enterFailures.find(i);
        return found == enterFailures.end() ? 0 : found->second;
    }
    int runBeside(const std::function<void()>& work,
                  const std::function<void()>& meanwhile) override {
        if (threadError != 0) return threadError;
        return systemNamespaceAccess().runBeside(work, meanwhile);
    }

    static std::size_t spaceOf(int fd) { return static_cast<std::size_t>(fd - fdBase) / 10; }

    // Descriptors of this fake still open.
    std::size_t openNow() const {
        std::size_t open = 0;
        for (int fd = fdBase; fd < fdBase + 10 * 400; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0) ++open;
        }
        return open;
    }

    std::map<std::size_t, int> openFailures;
    // Failures of the first open only.
    std::map<std::size_t, int> firstOpenFailures;
    std::map<std::size_t, int> enterFailures;
    std::optional<std::size_t> descriptorLimit;
    bool throwOnOpen = false;
    int threadError = 0;
    std::vector<std::size_t> entered;
    std::vector<std::thread::id> enteringThreads;
    std::size_t mostOpen = 0;

private:
    // By id: the reading may hold its own copy of what discovery found.
    std::size_t indexOf(const NetworkNamespace& space) const {
        for (std::size_t i = 0; i < discovery_.namespaces.size(); ++i) {
            if (discovery_.namespaces[i].id == space.id) return i;
        }
        ADD_FAILURE() << "opened a namespace discovery never found";
        return discovery_.namespaces.size();
    }
    UniqueFd make(std::size_t i) {
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        UniqueFd fd(::fcntl(null, F_DUPFD_CLOEXEC, fdBase + 10 * static_cast<int>(i)));
        ::close(null);
        mostOpen = std::max(mostOpen, openNow());
        return fd;
    }

    const Discovery& discovery_;
};

// The reading of a discovery made beforehand, through the program's seam:
// nothing is handed over while discovery goes on, so every namespace is read
// once it is whole, and each gets the owners that `found` gives it.
HostReading readMade(const OwnedDiscovery& found, NamespaceAccess& access,
                     rtnetlink::SocketCalls& kernel);

class HostReportTest : public ::testing::Test {
protected:
    std::string run(ColourProfile profile = ColourProfile::Plain) {
        const HostModel model = modelOf(discovery, readMade(found, access, kernel));
        EXPECT_EQ(access.openNow(), 0U) << "a namespace descriptor is open while writing";
        EXPECT_EQ(writeHostReport(model, report::reportStyles(), log.fd(), profile), 0);
        status = model.exitStatus;
        EXPECT_TRUE(kernel.faults().empty());
        EXPECT_TRUE(kernel.allClosed());
        EXPECT_EQ(kernel.unscriptedExchanges(), 0U) << "the report made an unexpected query";
        for (const std::thread::id thread : access.enteringThreads)
            EXPECT_NE(thread, std::this_thread::get_id()) << "the writing thread entered";
        return log.text();
    }

    void add(NetworkNamespace made) { discovery.namespaces.push_back(std::move(made)); }

    // The namespaces named by the NETNSA_FD of the nsid queries of each
    // datagram sent, in the order nobody fixes: sorted.
    std::vector<std::vector<std::size_t>> nsidDatagrams() const {
        std::vector<std::vector<std::size_t>> datagrams;
        for (const auto& exchange : kernel.exchanges()) {
            for (const auto& sent : exchange.sent) {
                std::vector<std::size_t> spaces;
                for (std::size_t at = 0; at + 28 <= sent.size(); at += 28) {
                    std::uint16_t type = 0;
                    std::memcpy(&type, sent.data() + at + 4, sizeof type);
                    if (type != RTM_GETNSID) break;
                    std::int32_t fd = 0;
                    std::memcpy(&fd, sent.data() + at + 24, sizeof fd);
                    spaces.push_back(FakeAccess::spaceOf(fd));
                }
                std::sort(spaces.begin(), spaces.end());
                if (!spaces.empty()) datagrams.push_back(std::move(spaces));
            }
        }
        std::sort(datagrams.begin(), datagrams.end());
        return datagrams;
    }

    // The namespaces entered, as often as each was, in no order.
    std::vector<std::size_t> entered() const {
        std::vector<std::size_t> spaces = access.entered;
        std::sort(spaces.begin(), spaces.end());
        return spaces;
    }

    // With the owners of each namespace, where a test gives some.
    OwnedDiscovery found;
    Discovery& discovery = found.discovery;
    std::vector<std::vector<owners::Owner>>& owners = found.owners;
    FakeKernel kernel;
    WriteLog log;
    FakeAccess access{discovery};
    int status = -1;
};

NetworkNamespace space(std::optional<std::uint64_t> inode, std::vector<MountPath> paths,
                       std::vector<ProcessEntry> processes, std::size_t count,
                       bool current = false);

// The socket of one visit: its link dump, its address dump.
ExchangeScript& scriptVisit(FakeKernel& kernel, std::vector<LinkFields> links,
                            std::vector<AddressFields> addresses = {});

AddressFields address(std::uint32_t index, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                      std::uint8_t d);

inline const std::string veth = "   Veth interface\n";
inline const std::string unknownPeer = "   Peer likely in another namespace\n";
std::string peerIn(const std::string& name, std::uint64_t inode, const std::string& label = "");

}  // namespace linkreport::hostreport::fixture

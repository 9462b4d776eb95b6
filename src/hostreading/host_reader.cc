// SPDX-License-Identifier: MIT
#include "hostreading/host_reader.h"

#include <sys/socket.h>

#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/file_reads.h"
#include "hostreading/descriptor_shares.h"
#include "hostreading/namespace_feed.h"
#include "pairing/veth_pairs.h"
#include "rtnetlink/nsid_query.h"
#include "rtnetlink/query_error.h"

namespace linkreport::hostreport {
namespace {

using netns::NetworkNamespace;
using netns::UniqueFd;

bool interrupted(const rtnetlink::MaybeError& error) {
    return error && error->interruptedDump;
}

// Reads every namespace and confirms the veth pairs between them.
// Namespaces are numbered in the order read: the current one first, then
// each as discovery hands it over, and last those that only the whole
// discovery shows, by which each is known from then on.
class HostReader {
public:
    HostReader(NamespaceAccess& access, rtnetlink::SocketCalls& kernel)
        : access_(access), kernel_(kernel), retries_(kernel) {}

    // On the reading thread, which never goes back to the current namespace:
    // a setns home can be refused (a namespace's owning user namespace may
    // give CAP_SYS_ADMIN there and not at home), so it ends wherever it is.
    void readEverything(NamespaceFeed& feed) {
        auto home = access_.openCurrent();
        if (auto* opened = std::get_if<UniqueFd>(&home)) home_ = std::move(*opened);
        shares_ = descriptorShares();
        readCurrent();
        while (auto found = feed.next()) {
            handedOver_.push_back(std::move(*found));
            readNew(handedOver_.back());
        }
        const netns::Discovery* discovery = feed.discovery();
        if (discovery == nullptr) return;
        takeWholeDiscovery(*discovery, [this](std::size_t i, bool readBefore) {
            // One that could not be entered when found is tried again with
            // every source known now: the one it had then may have gone.
            if (!readBefore || readings_[i].enterError != 0)
                readings_[i].enterError = enterToDump(i);
        });
        askLaterOnes();
        home_ = UniqueFd();
    }

    // Where no thread could be started: the current namespace alone, read
    // on the calling thread.
    void readCurrentOnly(const netns::Discovery& discovery, int threadError) {
        readCurrent();
        takeWholeDiscovery(discovery, [this, threadError](std::size_t i, bool) {
            const int openError = spaceAt(i).openError;
            readings_[i].enterError = openError != 0 ? openError : threadError;
        });
    }

    // On the calling thread, which is in the current namespace: its side of
    // the pairs it has with the others, asked now that every dump is read.
    void askFromHome() {
        if (readings_.empty()) return;
        const std::vector<std::size_t> targets = laterTargets(currentSlot);
        if (targets.empty()) return;
        rtnetlink::ExchangeSession session(NETLINK_ROUTE, kernel_);
        askNumbers(currentSlot, targets, session);
    }

    // The readings, in the order of the whole discovery.
    HostReading take() {
        HostReading reading;
        reading.namespaces.reserve(order_.size());
        for (const std::size_t i : order_)
            reading.namespaces.push_back(std::move(readings_[i]));
        return reading;
    }

    void namePeers() {
        const auto identified = [this](std::size_t space) { return spaceAt(space).id.has_value(); };
        for (const auto& [earlier, later] : pairs_.confirmedPairs(identified)) {
            setPeer(earlier, later);
            setPeer(later, earlier);
        }
        for (const auto& [child, parent] : parents_.knownParents(identified)) {
            const rtnetlink::LinkRecord& link = linkAt(parent);
            readings_[child.space].parents[child.link] = pairing::ParentLink{
                link.name, link.index, spaceAt(parent.space).id->inode, link.up};
        }
    }

private:
    static constexpr std::size_t currentSlot = 0;

    const NetworkNamespace& spaceAt(std::size_t i) const { return *spaces_[i]; }

    std::size_t add(const NetworkNamespace& space) {
        spaces_.push_back(&space);
        readings_.emplace_back();
        pairsWithCurrent_.push_back(false);
        return spaces_.size() - 1;
    }

    void readCurrent() {
        NetworkNamespace current;
        current.current = true;
        handedOver_.push_back(std::move(current));
        add(handedOver_.back());
        rtnetlink::ExchangeSession session(NETLINK_ROUTE, kernel_);
        dumpAndAsk(currentSlot, session);
    }

    void readNew(const NetworkNamespace& found) {
        const std::size_t i = add(found);
        readings_[i].enterError = enterToDump(i);
    }

    int enterToDump(std::size_t i) {
        return withSessionInside(
            i, [this, i](rtnetlink::ExchangeSession& session) { dumpAndAsk(i, session); });
    }

    // Takes the whole discovery as what each namespace is known by, and the
    // order of the report from it, with `then(i, readBefore)` for each
    // namespace but the current one: readBefore when it was handed over
    // while discovery went on.
    template <typename Then>
    void takeWholeDiscovery(const netns::Discovery& discovery, Then then) {
        std::map<netns::NamespaceId, std::size_t> read;
        for (std::size_t i = currentSlot + 1; i < spaces_.size(); ++i) {
            if (spaces_[i]->id) read.emplace(*spaces_[i]->id, i);
        }
        order_.clear();
        order_.reserve(discovery.namespaces.size());
        for (const NetworkNamespace& found : discovery.namespaces) {
            if (found.current) {
                spaces_[currentSlot] = &found;
                order_.push_back(currentSlot);
            } else if (const auto earlier = found.id ? read.find(*found.id) : read.end();
                       earlier != read.end()) {
                spaces_[earlier->second] = &found;
                order_.push_back(earlier->second);
                then(earlier->second, true);
            } else {
                order_.push_back(add(found));
                then(order_.back(), false);
            }
        }
    }

    // Opens and enters namespace `i` and runs `work` on a session opened
    // inside it: 0, or the errno of opening or entering it.
    template <typename Work>
    int withSessionInside(std::size_t i, Work work) {
        const NetworkNamespace& space = *spaces_[i];
        if (space.openError != 0) return space.openError;
        auto opened = access_.open(space);
        if (const int* failed = std::get_if<int>(&opened);
            failed != nullptr && base::outOfDescriptors(*failed) && !heldOpen_.empty()) {
            heldOpen_.clear();
            opened = access_.open(space);
        }
        if (const int* failed = std::get_if<int>(&opened)) return *failed;
        UniqueFd fd = std::get<UniqueFd>(std::move(opened));
        if (const int failed = access_.enter(fd); failed != 0) return failed;
        {
            rtnetlink::ExchangeSession session(NETLINK_ROUTE, kernel_);
            work(session);
        }
        // The current namespace asks about this one once every dump is read.
        if (pairsWithCurrent_[i] && heldOpen_.size() < shares_.heldOpen)
            heldOpen_.emplace(i, std::move(fd));
        return 0;
    }

    // Dumps namespace `i` and asks, on the same session, how it numbers the
    // earlier namespaces holding a candidate partner of its veths.
    void dumpAndAsk(std::size_t i, rtnetlink::ExchangeSession& session) {
        NamespaceReading& reading = readings_[i];
        reading.dump = dumpNamespace(session, retries_);
        const auto& links = reading.dump.links;
        if (links.error) return;
        reading.remotePeers.resize(links.links.size());
        reading.parents = pairing::localParents(links.links);
        std::vector<std::size_t> earlier = pairs_.add(i, links.links);
        for (const std::size_t space : earlier) {
            if (spaceAt(space).current) pairsWithCurrent_[i] = true;
        }
        for (const std::size_t space : parents_.add(i, links.links)) {
            if (std::find(earlier.begin(), earlier.end(), space) == earlier.end())
                earlier.push_back(space);
        }
        askNumbers(i, earlier, session);
    }

    // A pair between two other namespaces is confirmed on the earlier one's
    // side by entering it again once the later one was read.
    void askLaterOnes() {
        for (std::size_t i = 0; i < readings_.size(); ++i) {
            if (spaceAt(i).current || readings_[i].enterError != 0) continue;
            const std::vector<std::size_t> targets = laterTargets(i);
            if (targets.empty()) continue;
            // Where it cannot be entered again, its pairs stay unconfirmed.
            withSessionInside(
                i, [&](rtnetlink::ExchangeSession& session) { askNumbers(i, targets, session); });
        }
    }

    // The namespaces read after `space` that it is to be asked its number
    // for: those holding a candidate partner of its veths or a candidate
    // parent of its links.
    std::vector<std::size_t> laterTargets(std::size_t space) const {
        std::vector<std::size_t> targets = pairs_.laterPartners(space);
        for (const std::size_t target : parents_.laterCandidates(space)) {
            if (std::find(targets.begin(), targets.end(), target) == targets.end())
                targets.push_back(target);
        }
        return targets;
    }

    // The numbers that `asker`, the namespace `session` is in, gives each
    // of `targets`. The targets are opened a batch at a time, and a batch
    // ends early when descriptors run out.
    void askNumbers(std::size_t asker, const std::vector<std::size_t>& targets,
                    rtnetlink::ExchangeSession& session) {
        std::vector<UniqueFd> opened;
        std::vector<int> fds;
        std::vector<std::size_t> asked;
        const auto flush = [&] {
            if (fds.empty()) return;
            const std::vector<rtnetlink::NsidAnswer> answers = rtnetlink::queryNsids(fds, session);
            for (std::size_t j = 0; j < answers.size(); ++j) {
                if (answers[j].error || !answers[j].nsid) continue;
                pairs_.setNumber(asker, asked[j], *answers[j].nsid);
                parents_.setNumber(asker, asked[j], *answers[j].nsid);
            }
            opened.clear();
            fds.clear();
            asked.clear();
        };
        for (const std::size_t target : targets) {
            const NetworkNamespace& space = *spaces_[target];
            int fd = -1;
            if (space.current) {
                if (!home_) continue;
                fd = home_.get();
            } else if (const auto held = heldOpen_.find(target); held != heldOpen_.end()) {
                opened.push_back(std::move(held->second));
                heldOpen_.erase(held);
                fd = opened.back().get();
            } else {
                auto got = openGivingUpDescriptors(space, fds.empty(), flush);
                if (std::holds_alternative<int>(got)) continue;
                opened.push_back(std::get<UniqueFd>(std::move(got)));
                fd = opened.back().get();
            }
            fds.push_back(fd);
            asked.push_back(target);
            if (fds.size() >= shares_.batch) flush();
        }
        flush();
    }

    // Opens `space` for a question; where descriptors have run out, the
    // held ones are given up first, since each can be opened again, and
    // then the batch so far is asked (`flush`) unless it is `empty`.
    template <typename Flush>
    std::variant<UniqueFd, int> openGivingUpDescriptors(const NetworkNamespace& space, bool empty,
                                                        Flush flush) {
        auto got = access_.open(space);
        for (const int* error = std::get_if<int>(&got);
             error != nullptr && base::outOfDescriptors(*error) && (!heldOpen_.empty() || !empty);
             error = std::get_if<int>(&got)) {
            if (!heldOpen_.empty()) {
                heldOpen_.clear();
            } else {
                flush();
                empty = true;
            }
            got = access_.open(space);
        }
        return got;
    }

    const rtnetlink::LinkRecord& linkAt(const pairing::LinkRef& at) const {
        return readings_[at.space].dump.links.links[at.link];
    }

    void setPeer(const pairing::LinkRef& end, const pairing::LinkRef& far) {
        const rtnetlink::LinkRecord& link = linkAt(far);
        readings_[end.space].remotePeers[end.link] =
            pairing::PeerInNamespace{link.name, spaceAt(far.space).id->inode, "", link.up};
    }

    NamespaceAccess& access_;
    rtnetlink::SocketCalls& kernel_;
    RetryBudget retries_;
    // What each namespace read is known by, in the order read: an entry of
    // `handedOver_` until the whole discovery is there, one of it after.
    std::vector<const NetworkNamespace*> spaces_;
    std::deque<NetworkNamespace> handedOver_;
    std::vector<NamespaceReading> readings_;
    // For each namespace of the whole discovery, in its order, the one read.
    std::vector<std::size_t> order_;
    // Held for the whole reading, so that the others can be asked their
    // number for it.
    UniqueFd home_;
    // Namespaces holding a candidate partner of an end in the current one,
    // and some of their descriptors, held from their visit for its
    // questions: a small share, given up first when descriptors run out.
    std::vector<bool> pairsWithCurrent_;
    std::map<std::size_t, UniqueFd> heldOpen_;
    DescriptorShares shares_;
    pairing::CrossNamespacePairs pairs_;
    pairing::CrossNamespaceParents parents_;
};

// Reads on a thread of its own what `feed` hands over while `discover`
// runs on this one, and then the rest. Only this thread writes, and it
// never leaves the current namespace, so no line can go out from another
// one. `discover` runs here once whatever happens, and closes the feed.
HostReading readWhileDiscovering(NamespaceAccess& access, rtnetlink::SocketCalls& kernel,
                                 NamespaceFeed& feed,
                                 const std::function<const netns::Discovery&()>& discover) {
    HostReader reader(access, kernel);
    std::exception_ptr failure;
    const int threadError = access.runBeside(
        [&] {
            try {
                reader.readEverything(feed);
            } catch (...) {
                failure = std::current_exception();
                feed.close(nullptr);
            }
        },
        [&] { discover(); });
    if (threadError != 0) {
        feed.close(nullptr);
        reader.readCurrentOnly(discover(), threadError);
    } else {
        if (failure) std::rethrow_exception(failure);
        reader.askFromHome();
    }
    reader.namePeers();
    return reader.take();
}

}  // namespace

NamespaceDump dumpNamespace(rtnetlink::ExchangeSession& session, RetryBudget& budget) {
    NamespaceDump dump;
    const auto start = budget.now();
    for (;;) {
        const auto attemptStart = budget.now();
        ++dump.attempts;
        dump.links = rtnetlink::listLinks(session);
        dump.addresses = {};
        if (!dump.links.error)
            dump.addresses = rtnetlink::listInetAddressesByLink(dump.links.links, session);
        const auto end = budget.now();
        if (dump.attempts > 1) budget.spend(end - attemptStart);
        const bool again =
            dump.links.error ? interrupted(dump.links.error) : interrupted(dump.addresses.error);
        if (!again || dump.attempts >= dumpAttempts || end - start >= namespaceRetryTime ||
            !budget.left())
            break;
    }
    return dump;
}

void dropNamespacesGone(netns::Discovery& discovery, HostReading& reading) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < reading.namespaces.size(); ++i) {
        const int error = reading.namespaces[i].enterError;
        if (!discovery.namespaces[i].current && (error == ENOENT || error == ESRCH)) continue;
        if (kept != i) {
            discovery.namespaces[kept] = std::move(discovery.namespaces[i]);
            reading.namespaces[kept] = std::move(reading.namespaces[i]);
        }
        ++kept;
    }
    discovery.namespaces.resize(kept);
    reading.namespaces.resize(kept);
}

HostReading discoverAndReadHost(netns::Discovery& discovery, const Discover& discover,
                                const std::function<void()>& afterwards, NamespaceAccess& access,
                                rtnetlink::SocketCalls& kernel) {
    NamespaceFeed feed;
    HostReading reading =
        readWhileDiscovering(access, kernel, feed, [&]() -> const netns::Discovery& {
            try {
                discovery = discover([&feed](const NetworkNamespace& space) { feed.push(space); });
            } catch (...) {
                feed.close(nullptr);
                throw;
            }
            feed.close(&discovery);
            afterwards();
            return discovery;
        });
    // Nothing is entered again: the namespaces held since discovery go
    // before the report is written.
    netns::releaseHeldNamespaces(discovery);
    return reading;
}

}  // namespace linkreport::hostreport

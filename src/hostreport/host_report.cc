// SPDX-License-Identifier: MIT
#include "hostreport/host_report.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hostreport/owner_lines.h"
#include "report/output.h"
#include "report/text_forms.h"
#include "rtnetlink/nsid_query.h"
#include "rtnetlink/query_error.h"
#include "styling/style.h"

namespace linkreport::hostreport {
namespace {

using netns::NetworkNamespace;
using netns::UniqueFd;
using rtnetlink::LinkRecord;

bool interrupted(const rtnetlink::MaybeError& error) {
    return error && error->interruptedDump;
}

class SystemNamespaceAccess final : public NamespaceAccess {
public:
    std::variant<UniqueFd, int> openCurrent() override { return netns::openCurrentNamespace(); }
    std::variant<UniqueFd, int> open(const NetworkNamespace& space) override {
        return opener_.open(space);
    }
    int enter(const UniqueFd& space) override { return netns::enterNamespace(space); }
    int runBeside(const std::function<void()>& work,
                  const std::function<void()>& meanwhile) override {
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

// A veth end among the namespaces read.
struct VethEnd {
    std::size_t space = 0;
    std::size_t link = 0;

    // clang-tidy 14 takes the 0 that the synthesized <=> compares against
    // for a null pointer.
    // NOLINTNEXTLINE(modernize-use-nullptr)
    friend auto operator<=>(const VethEnd&, const VethEnd&) = default;
};

// A veth's own index and its IFLA_LINK, which for a pair that spans two
// namespaces counts in the other one.
struct EndKey {
    std::int64_t index = 0;
    std::int64_t parentIndex = 0;

    friend bool operator==(const EndKey&, const EndKey&) = default;
};

struct EndKeyHash {
    std::size_t operator()(const EndKey& key) const {
        return std::hash<std::int64_t>()(key.index) * 31U ^
               std::hash<std::int64_t>()(key.parentIndex);
    }
};

bool reachesOut(const LinkRecord& link) {
    return link.kind == "veth" && link.linkNetnsId.has_value();
}

// What the reading holds of the descriptor limit, which discovery, going
// on meanwhile on the other thread, shares: each share a fixed number, and
// no more than an eighth of the soft limit.
struct DescriptorShares {
    // Nsid questions go together in datagrams of at most this many, with a
    // namespace descriptor open for each.
    std::size_t batch = 1;
    // Descriptors kept from the visits for the current namespace's
    // questions.
    std::size_t kept = 0;
};
constexpr std::size_t questionBatch = 64;
constexpr std::size_t keptAtMost = 256;
DescriptorShares descriptorShares() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    const std::size_t eighth = limit.rlim_cur / 8;
    return {std::clamp<std::size_t>(eighth, 1, questionBatch), std::min(keptAtMost, eighth)};
}

// Namespaces handed from the discovering thread to the reading thread as
// they are found, and then the whole discovery.
class NamespaceFeed {
public:
    void push(const NetworkNamespace& space) {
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
    std::optional<NetworkNamespace> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !pending_.empty(); });
        if (pending_.empty()) return std::nullopt;
        std::optional<NetworkNamespace> space(std::move(pending_.front()));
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
    std::deque<NetworkNamespace> pending_;
    bool closed_ = false;
    const netns::Discovery* discovery_ = nullptr;
};

// Reads every namespace and pairs the veth ends that reach out of one.
// Indexes alone prove nothing, since every namespace numbers its links from
// 1, and an nsid read in a dump may have been given to another namespace
// by the time it is asked about. So two ends are a pair only when each
// one's IFLA_LINK is the other's index and each one's IFLA_LINK_NETNSID,
// asked of its own namespace after both dumps were read, is the other's
// namespace.
//
// Namespaces are numbered in the order they are read: the current one
// first, then each as discovery hands it over, while discovery goes on,
// and last those that only the whole discovery shows. Until then a
// namespace is known by what discovery knew of it when it was found;
// from then on by its entry in the whole discovery.
class HostReader {
public:
    HostReader(NamespaceAccess& access, rtnetlink::SocketCalls& kernel)
        : access_(access), kernel_(kernel) {}

    // On the reading thread, which starts in the current namespace and
    // never comes back to it: a setns home can be refused (the namespace
    // entered may belong to a user namespace that has CAP_SYS_ADMIN there
    // and not at home), so the thread moves on from each namespace to the
    // next and ends wherever it is.
    void readEverything(NamespaceFeed& feed) {
        auto home = access_.openCurrent();
        if (auto* opened = std::get_if<UniqueFd>(&home)) home_ = std::move(*opened);
        shares_ = descriptorShares();
        readCurrent();
        while (auto found = feed.next()) {
            early_.push_back(std::move(*found));
            readNew(early_.back());
        }
        const netns::Discovery* discovery = feed.discovery();
        if (discovery == nullptr) return;
        settle(*discovery, [this](std::size_t i, bool readBefore) {
            // A namespace that could not be entered when it was found is
            // tried again with every source known now: the one it had then
            // may have gone, and another still lead to it.
            if (!readBefore || readings_[i].enterError != 0)
                readings_[i].enterError = visitToDump(i);
        });
        askLaterOnes();
        home_ = UniqueFd();
    }

    // Where no thread could be started: the current namespace alone, read
    // on the calling thread.
    void readCurrentOnly(const netns::Discovery& discovery, int threadError) {
        readCurrent();
        settle(discovery, [this, threadError](std::size_t i, bool) {
            const int openError = spaceAt(i).openError;
            readings_[i].enterError = openError != 0 ? openError : threadError;
        });
    }

    // On the calling thread, which is in the current namespace: its side of
    // the pairs it has with the others, asked now that every dump is read.
    void askFromHome() {
        if (readings_.empty()) return;
        const std::vector<std::size_t> targets = laterPartners(currentSlot);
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
        std::map<VethEnd, int> confirmations;
        std::vector<std::pair<VethEnd, VethEnd>> confirmed;
        for (const auto& [earlier, later] : candidates_) {
            if (!confirms(earlier, later) || !confirms(later, earlier)) continue;
            ++confirmations[earlier];
            ++confirmations[later];
            confirmed.emplace_back(earlier, later);
        }
        for (const auto& [earlier, later] : confirmed) {
            // An end confirmed with two partners (answers given at different
            // moments) names neither.
            if (confirmations[earlier] != 1 || confirmations[later] != 1) continue;
            setPeer(earlier, later);
            setPeer(later, earlier);
        }
    }

private:
    // The current namespace is read first.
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
        early_.push_back(std::move(current));
        add(early_.back());
        rtnetlink::ExchangeSession session(NETLINK_ROUTE, kernel_);
        dumpAndAsk(currentSlot, session);
    }

    void readNew(const NetworkNamespace& found) {
        const std::size_t i = add(found);
        readings_[i].enterError = visitToDump(i);
    }

    int visitToDump(std::size_t i) {
        return visit(i, [this, i](rtnetlink::ExchangeSession& session) { dumpAndAsk(i, session); });
    }

    // Takes the whole discovery as what each namespace is known by, and the
    // order of the report from it, with `then(i, readBefore)` for each
    // namespace other than the current one: readBefore when it was handed
    // over while discovery went on, and false when it is numbered only now.
    template <typename Then>
    void settle(const netns::Discovery& discovery, Then then) {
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
    // inside it: 0, or the errno of opening or entering it. Its descriptor
    // is closed once entered.
    template <typename Work>
    int visit(std::size_t i, Work work) {
        const NetworkNamespace& space = *spaces_[i];
        if (space.openError != 0) return space.openError;
        auto opened = access_.open(space);
        if (const int* failed = std::get_if<int>(&opened);
            failed != nullptr && (*failed == EMFILE || *failed == ENFILE) && !kept_.empty()) {
            kept_.clear();
            opened = access_.open(space);
        }
        if (const int* failed = std::get_if<int>(&opened)) return *failed;
        UniqueFd fd = std::get<UniqueFd>(std::move(opened));
        if (const int failed = access_.enter(fd); failed != 0) return failed;
        {
            rtnetlink::ExchangeSession session(NETLINK_ROUTE, kernel_);
            work(session);
        }
        // The current namespace asks about this one once every dump is
        // read; a descriptor kept now spares opening it a second time.
        if (pairsWithCurrent_[i] && kept_.size() < shares_.kept) kept_.emplace(i, std::move(fd));
        return 0;
    }

    // Dumps namespace `i`, takes its reaching-out veths as candidates for
    // the ends of the namespaces read before it, and asks, on the same
    // session, how this namespace numbers theirs.
    void dumpAndAsk(std::size_t i, rtnetlink::ExchangeSession& session) {
        NamespaceReading& reading = readings_[i];
        reading.dump = dumpNamespace(session);
        const auto& links = reading.dump.links;
        if (links.error) return;
        reading.remotePeers.resize(links.links.size());
        std::vector<std::size_t> earlier;
        for (std::size_t k = 0; k < links.links.size(); ++k) {
            const LinkRecord& link = links.links[k];
            if (!reachesOut(link)) continue;
            const auto found = ends_.find({link.parentIndex, link.index});
            if (found == ends_.end()) continue;
            for (const VethEnd& end : found->second) {
                candidates_.emplace_back(end, VethEnd{i, k});
                if (std::find(earlier.begin(), earlier.end(), end.space) == earlier.end()) {
                    earlier.push_back(end.space);
                    if (spaceAt(end.space).current) pairsWithCurrent_[i] = true;
                }
            }
        }
        for (std::size_t k = 0; k < links.links.size(); ++k) {
            const LinkRecord& link = links.links[k];
            if (reachesOut(link)) ends_[{link.index, link.parentIndex}].push_back({i, k});
        }
        askNumbers(i, earlier, session);
    }

    // The namespaces read after `space` that hold a candidate for one of
    // its ends.
    std::vector<std::size_t> laterPartners(std::size_t space) const {
        std::vector<std::size_t> targets;
        for (const auto& [earlier, later] : candidates_) {
            if (earlier.space != space) continue;
            if (std::find(targets.begin(), targets.end(), later.space) == targets.end()) {
                targets.push_back(later.space);
            }
        }
        return targets;
    }

    // A pair between two other namespaces is confirmed on the earlier one's
    // side by entering it again once the later one was read.
    void askLaterOnes() {
        for (std::size_t i = 0; i < readings_.size(); ++i) {
            if (spaceAt(i).current || readings_[i].enterError != 0) continue;
            const std::vector<std::size_t> targets = laterPartners(i);
            if (targets.empty()) continue;
            // Where it cannot be entered again, its pairs stay unconfirmed.
            visit(i, [&](rtnetlink::ExchangeSession& session) { askNumbers(i, targets, session); });
        }
    }

    // The numbers that `asker`, the namespace `session` is in, gives each
    // of `targets`, kept where the kernel gave one. The targets are opened
    // a batch at a time, and a batch ends early when descriptors run out.
    void askNumbers(std::size_t asker, const std::vector<std::size_t>& targets,
                    rtnetlink::ExchangeSession& session) {
        std::vector<UniqueFd> opened;
        std::vector<int> fds;
        std::vector<std::size_t> asked;
        const auto flush = [&] {
            if (fds.empty()) return;
            const std::vector<rtnetlink::NsidAnswer> answers = rtnetlink::queryNsids(fds, session);
            for (std::size_t j = 0; j < answers.size(); ++j) {
                if (!answers[j].error && answers[j].nsid)
                    numbers_[{asker, asked[j]}] = *answers[j].nsid;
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
            } else if (const auto kept = kept_.find(target); kept != kept_.end()) {
                opened.push_back(std::move(kept->second));
                kept_.erase(kept);
                fd = opened.back().get();
            } else {
                auto got = openDescriptorsPermitting(space, fds.empty(), flush);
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
    // kept ones are given up first, since each can be opened again, and
    // then the batch so far is asked (`flush`) unless it is `empty`.
    template <typename Flush>
    std::variant<UniqueFd, int> openDescriptorsPermitting(const NetworkNamespace& space, bool empty,
                                                          Flush flush) {
        auto got = access_.open(space);
        for (const int* error = std::get_if<int>(&got);
             error != nullptr && (*error == EMFILE || *error == ENFILE) &&
             (!kept_.empty() || !empty);
             error = std::get_if<int>(&got)) {
            if (!kept_.empty()) {
                kept_.clear();
            } else {
                flush();
                empty = true;
            }
            got = access_.open(space);
        }
        return got;
    }

    // Whether `end`'s namespace numbers the namespace of `other` as `end`'s
    // record does.
    bool confirms(const VethEnd& end, const VethEnd& other) const {
        const auto number = numbers_.find({end.space, other.space});
        return number != numbers_.end() && spaceAt(other.space).id &&
               number->second == link(end).linkNetnsId;
    }

    const LinkRecord& link(const VethEnd& end) const {
        return readings_[end.space].dump.links.links[end.link];
    }

    void setPeer(const VethEnd& end, const VethEnd& far) {
        readings_[end.space].remotePeers[end.link] =
            report::PeerInNamespace{link(far).name, spaceAt(far.space).id->inode};
    }

    NamespaceAccess& access_;
    rtnetlink::SocketCalls& kernel_;
    // What each namespace read is known by, in the order read: an entry of
    // `early_` until the whole discovery is there, one of it after.
    std::vector<const NetworkNamespace*> spaces_;
    std::deque<NetworkNamespace> early_;
    std::vector<NamespaceReading> readings_;
    // For each namespace of the whole discovery, in its order, the one read.
    std::vector<std::size_t> order_;
    // The current namespace, held for the whole reading so that the others
    // can be asked their number for it.
    UniqueFd home_;
    // Namespaces holding a candidate for an end in the current namespace,
    // and the descriptors of some of them, kept from their visit for the
    // current namespace's questions. A small share of the descriptor limit,
    // so that they never crowd out what the visits and the batches open,
    // and given up first when descriptors run out.
    std::vector<bool> pairsWithCurrent_;
    std::map<std::size_t, UniqueFd> kept_;
    DescriptorShares shares_;
    std::unordered_map<EndKey, std::vector<VethEnd>, EndKeyHash> ends_;
    // (an end read earlier, an end read later) that could be a pair.
    std::vector<std::pair<VethEnd, VethEnd>> candidates_;
    // (asking namespace, namespace asked about) to the asker's number for it.
    std::map<std::pair<std::size_t, std::size_t>, std::int32_t> numbers_;
};

// Whether the section of `reading` holds an error line.
bool hasErrorLine(const NamespaceReading& reading) {
    if (reading.enterError != 0 || reading.dump.links.error) return true;
    return reading.dump.addresses.error && !reading.dump.links.links.empty();
}

// `labels` holds namespaceLabel of each namespace, by inode.
void writeNamespace(const report::BlockWriter& writer, const NamespaceReading& reading,
                    const std::unordered_map<std::uint64_t, std::string>& labels) {
    const auto& links = reading.dump.links;
    if (links.error) {
        writer.writeLinkListError(*links.error);
        return;
    }
    const auto& addresses = reading.dump.addresses;
    const report::LocalPeers peers(links.links);
    const std::vector<std::string_view> masters = masterNames(links.links);
    for (std::size_t i = 0; i < links.links.size(); ++i) {
        const LinkRecord& link = links.links[i];
        writer.writeLinkLine(link);
        if (!writer.writeAddressLines(addresses.addresses[i], addresses.error)) continue;
        if (!masters[i].empty()) writer.writeMasterLine(masters[i]);
        if (link.kind == "veth") {
            report::PeerLine peer = peerOf(reading, peers, i);
            if (auto* far = std::get_if<report::PeerInNamespace>(&peer)) {
                if (const auto label = labels.find(far->namespaceInode); label != labels.end())
                    far->label = label->second;
            }
            writer.writeVethLines(peer);
        }
        writer.endBlock();
    }
}

// "N process" or "N processes", and the like.
void appendCount(std::string& out, std::size_t count, std::string_view one, std::string_view many) {
    report::appendDecimal(out, count);
    out += ' ';
    out += count == 1 ? one : many;
}

}  // namespace

report::PeerLine peerOf(const NamespaceReading& reading, const report::LocalPeers& peers,
                        std::size_t i) {
    if (const auto& remote = reading.remotePeers[i]) return *remote;
    return peers.peerOf(reading.dump.links.links[i]);
}

// The name of each link's master, from the same namespace's list; "" where
// it has none or the master is not in the list.
std::vector<std::string_view> masterNames(const std::vector<LinkRecord>& links) {
    std::vector<std::string_view> names(links.size());
    std::unordered_map<std::int64_t, std::size_t> byIndex;
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (links[i].masterIndex == 0) continue;
        if (byIndex.empty()) {
            byIndex.reserve(links.size());
            for (std::size_t k = 0; k < links.size(); ++k)
                byIndex.emplace(links[k].index, k);
        }
        const auto master = byIndex.find(links[i].masterIndex);
        if (master != byIndex.end()) names[i] = links[master->second].name;
    }
    return names;
}

NamespaceAccess& systemNamespaceAccess() {
    static SystemNamespaceAccess access;
    return access;
}

NamespaceDump dumpNamespace(rtnetlink::ExchangeSession& session) {
    NamespaceDump dump;
    while (dump.attempts < dumpAttempts) {
        ++dump.attempts;
        dump.links = rtnetlink::listLinks(session, rtnetlink::Counters::skipped);
        dump.addresses = {};
        if (dump.links.error && !interrupted(dump.links.error)) break;
        if (!dump.links.error) {
            dump.addresses = rtnetlink::listAddressesByLink(dump.links.links, AF_INET, session);
            if (!interrupted(dump.addresses.error)) break;
        }
    }
    return dump;
}

namespace {

// Reads on a thread of its own what `feed` hands over while `discover`
// runs on this one, and then the rest. Only this thread writes, and it
// never leaves the current namespace, so no line can go out from another
// one. `discover` runs here once whatever happens, and closes the feed.
HostReading readBeside(NamespaceAccess& access, rtnetlink::SocketCalls& kernel, NamespaceFeed& feed,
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

HostReading readHost(const netns::Discovery& discovery, NamespaceAccess& access,
                     rtnetlink::SocketCalls& kernel) {
    NamespaceFeed feed;
    feed.close(&discovery);
    return readBeside(access, kernel, feed,
                      [&discovery]() -> const netns::Discovery& { return discovery; });
}

HostReading discoverAndReadHost(netns::Discovery& discovery, const Discover& discover,
                                const std::function<void()>& afterwards, NamespaceAccess& access,
                                rtnetlink::SocketCalls& kernel) {
    NamespaceFeed feed;
    return readBeside(access, kernel, feed, [&]() -> const netns::Discovery& {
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
}

std::string headerLine(const NetworkNamespace& space, bool allProcessesSeen) {
    std::string line = "Network namespace ";
    if (space.id) {
        report::appendDecimal(line, space.id->inode);
    } else {
        line += "unknown";
    }
    if (space.current) line += ", current";
    for (const netns::MountPath& mount : space.mountPaths) {
        line += ", ";
        report::appendEscapedHeaderName(line, mount.path);
        if (mount.mountNamespaceOf) {
            line += " (mount namespace of pid ";
            report::appendDecimal(line, static_cast<std::uint64_t>(*mount.mountNamespaceOf));
            line += ')';
        }
    }
    line += ':';
    // Where some process could not be inspected, one of them may be here.
    if (space.processCount == 0)
        return line + (allProcessesSeen ? " no processes" : " no processes seen");
    const char* separator = "";
    for (const netns::ProcessEntry& process : space.lowestProcesses) {
        line += separator;
        line += " pid ";
        report::appendDecimal(line, static_cast<std::uint64_t>(process.pid));
        line += " (";
        report::appendEscapedHeaderName(line, process.comm);
        line += ')';
        separator = ",";
    }
    if (space.processCount > space.lowestProcesses.size()) {
        line += " and ";
        report::appendDecimal(line, space.processCount - space.lowestProcesses.size());
        line += " more";
    }
    return line;
}

std::string notShownLines(const netns::Uninspected& uninspected) {
    std::string lines;
    const auto add = [&lines](const std::map<int, std::size_t>& counts, std::string_view before,
                              std::string_view one, std::string_view many, std::string_view after) {
        for (const auto& [error, count] : counts) {
            lines += "Not shown: ";
            lines += before;
            appendCount(lines, count, one, many);
            lines += after;
            lines += " (";
            lines += rtnetlink::systemErrorText(error);
            lines += ")\n";
        }
    };
    add(uninspected.processes, "the network namespaces of ", "process", "processes",
        " that could not be inspected");
    add(uninspected.scans, "any network namespaces held by the threads or descriptors of ",
        "process", "processes", " that could not be scanned");
    add(uninspected.mounts, "any network namespaces behind ", "mount or mount table",
        "mounts or mount tables", " that could not be read");
    return lines;
}

std::string namespaceLabel(const NetworkNamespace& space, const NamespaceReading& reading) {
    if (!reading.owners.empty()) return ownerLine(reading.owners.front());
    std::string label;
    if (!space.mountPaths.empty())
        report::appendEscapedHeaderName(label, space.mountPaths.front().path);
    return label;
}

int writeHostReport(const netns::Discovery& discovery, const HostReading& reading,
                    const report::ReportStyles& styles, int fd,
                    std::optional<styling::ColourProfile> profile) {
    // Everything was read before the first byte is written, so nothing is
    // gained by handing lines over one at a time: the sections are composed
    // whole and written together, a write whenever they reach `writeSize`,
    // which spares a host with thousands of links as many system calls and
    // never splits a section. The profile is settled once for all of them.
    constexpr std::size_t writeSize = std::size_t{64} << 10U;
    const report::Painter paint(profile);
    const styling::Style headerStyle = styling::Style().withBold();
    std::string out;
    const report::BlockWriter writer(styles, out, paint);
    bool whole = true;
    std::unordered_map<std::uint64_t, std::string> labels;
    for (std::size_t i = 0; i < reading.namespaces.size(); ++i) {
        const NetworkNamespace& space = discovery.namespaces[i];
        if (space.id) labels.emplace(space.id->inode, namespaceLabel(space, reading.namespaces[i]));
    }
    for (std::size_t i = 0; i < reading.namespaces.size(); ++i) {
        const NamespaceReading& space = reading.namespaces[i];
        paint.into(out, headerStyle,
                   headerLine(discovery.namespaces[i], discovery.allProcessesSeen));
        out += '\n';
        for (const owners::Owner& owner : space.owners) {
            out += "  ";
            out += ownerLine(owner);
            out += '\n';
        }
        if (space.enterError != 0) {
            out += "  Error entering namespace: ";
            out += rtnetlink::systemErrorText(space.enterError);
            out += "\n\n";
        } else {
            writeNamespace(writer, space, labels);
        }
        if (hasErrorLine(space)) whole = false;
        if (out.size() >= writeSize) {
            report::writeAll(fd, out);
            out.clear();
        }
    }
    if (discovery.error != 0) {
        out += "Error finding network namespaces: ";
        out += rtnetlink::systemErrorText(discovery.error);
        out += '\n';
        whole = false;
    }
    const std::string notShown = notShownLines(discovery.uninspected);
    if (!notShown.empty()) whole = false;
    out += notShown;
    report::writeAll(fd, out);
    return whole ? 0 : 1;
}

void writeOutOfMemoryLine(int fd) noexcept {
    report::writeAll(fd, "Error making the report: cannot allocate memory\n");
}

}  // namespace linkreport::hostreport

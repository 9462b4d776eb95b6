// SPDX-License-Identifier: MIT
#include "hostreport/host_model.h"

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

#include "hostreport/exit_status.h"
#include "hostreport/finding_texts.h"
#include "hostreport/owner_lines.h"
#include "report/text_forms.h"
#include "rtnetlink/query_error.h"

namespace linkreport::hostreport {
namespace {

// "current" for the current namespace, as its header says (a host-network
// container there is not the far end); else the owner line of its first
// owner, or else its first mount path.
std::string namespaceLabel(const netns::NetworkNamespace& space, const NamespaceReading& reading) {
    if (space.current) return "current";
    if (!reading.owners.empty()) return ownerLine(reading.owners.front());
    std::string label;
    if (!space.mountPaths.empty())
        report::appendEscapedHeaderName(label, space.mountPaths.front().path);
    return label;
}

class LedgerBuilder {
public:
    void errors(Unseen what, const std::map<int, std::size_t>& counts) {
        for (const auto& [error, count] : counts)
            ledger_.push_back({what, error, rtnetlink::systemErrorText(error), count});
    }
    void fixed(Unseen what, std::string_view reason, std::size_t count) {
        if (count != 0) ledger_.push_back({what, 0, std::string(reason), count});
    }
    // Counted by reason, as the namespaces give it.
    void namespaceFault(const NamespaceFault& fault) { ++faults_[{fault.what, fault.reason}]; }

    std::vector<NotShown> finish() {
        for (const auto& [key, count] : faults_)
            ledger_.push_back({key.first, 0, key.second, count});
        std::stable_sort(ledger_.begin(), ledger_.end(),
                         [](const NotShown& a, const NotShown& b) { return a.what < b.what; });
        return std::move(ledger_);
    }

private:
    std::vector<NotShown> ledger_;
    std::map<std::pair<Unseen, std::string>, std::size_t> faults_;
};

std::vector<NotShown> ledgerOf(const netns::Discovery& discovery, const HostReading& reading,
                               std::size_t maxLinks, std::size_t linksCut) {
    LedgerBuilder ledger;
    const netns::Uninspected& uninspected = discovery.uninspected;
    ledger.errors(Unseen::processes, uninspected.processes);
    ledger.errors(Unseen::scans, uninspected.scans);
    ledger.errors(Unseen::mounts, uninspected.mounts);
    ledger.errors(Unseen::sockets, uninspected.sockets);
    ledger.fixed(Unseen::mountBudget, pastBudgetReason, uninspected.mountTablesPastBudget);
    ledger.fixed(Unseen::pidNamespaces, childPidNamespaceReason,
                 discovery.childPidNamespace ? 1 : 0);
    ledger.errors(Unseen::ownerCgroups, reading.unnamedOwners.unverified);
    ledger.errors(Unseen::ownerFiles, reading.unnamedOwners.unreadable);
    ledger.fixed(Unseen::ownerBudget, pastBudgetReason, reading.unnamedOwners.pastBudget);
    ledger.fixed(Unseen::cniBudget, pastBudgetReason, reading.cni.pastBudget);
    ledger.fixed(Unseen::linkLimit, linkLimitReason(maxLinks), linksCut);
    if (discovery.error != 0) {
        ledger.errors(Unseen::discovery, {{discovery.error, 1}});
    }
    for (const NamespaceReading& space : reading.namespaces) {
        if (const auto fault = faultOf(space)) ledger.namespaceFault(*fault);
    }
    return ledger.finish();
}

// Keeps the first `maxLinks` links of each namespace but the program's own,
// with what is kept for each link; returns how many went.
std::size_t cutLinks(const netns::Discovery& discovery, HostReading& reading, std::size_t count,
                     std::size_t maxLinks) {
    std::size_t cut = 0;
    for (std::size_t i = 0; i < count; ++i) {
        NamespaceReading& space = reading.namespaces[i];
        std::vector<rtnetlink::LinkRecord>& links = space.dump.links.links;
        if (discovery.namespaces[i].current || links.size() <= maxLinks) continue;
        cut += links.size() - maxLinks;
        links.resize(maxLinks);
        auto& addresses = space.dump.addresses.addresses;
        if (addresses.size() > maxLinks) addresses.resize(maxLinks);
        if (space.remotePeers.size() > maxLinks) space.remotePeers.resize(maxLinks);
        if (space.parents.size() > maxLinks) space.parents.resize(maxLinks);
    }
    return cut;
}

bool anyOf(const std::vector<NotShown>& ledger, std::initializer_list<Unseen> kinds) {
    return std::any_of(ledger.begin(), ledger.end(), [&](const NotShown& entry) {
        return std::find(kinds.begin(), kinds.end(), entry.what) != kinds.end();
    });
}

}  // namespace

std::string_view unseenName(Unseen what) {
    switch (what) {
        case Unseen::processes:
            return "processes";
        case Unseen::scans:
            return "scans";
        case Unseen::mounts:
            return "mounts";
        case Unseen::sockets:
            return "sockets";
        case Unseen::mountBudget:
            return "mount-budget";
        case Unseen::pidNamespaces:
            return "pidNamespaces";
        case Unseen::ownerCgroups:
            return "owner-cgroups";
        case Unseen::ownerFiles:
            return "owner-files";
        case Unseen::ownerBudget:
            return "owner-budget";
        case Unseen::cniBudget:
            return "cni-budget";
        case Unseen::linkLimit:
            return "link-limit";
        case Unseen::discovery:
            return "discovery";
        case Unseen::namespaces:
            return "namespaces";
        case Unseen::links:
            return "links";
        case Unseen::addresses:
            return "addresses";
    }
    return "processes";
}

std::optional<NamespaceFault> faultOf(const NamespaceReading& space) {
    if (space.enterError != 0)
        return NamespaceFault{Unseen::namespaces, rtnetlink::systemErrorText(space.enterError)};
    const auto& links = space.dump.links;
    if (links.error) return NamespaceFault{Unseen::links, links.error->text};
    // A failed address dump shows in the block of each link, so only where
    // there are links.
    if (const auto& error = space.dump.addresses.error; error && !links.links.empty())
        return NamespaceFault{Unseen::addresses, error->text};
    return std::nullopt;
}

bool HostModel::everyProcessSeen() const {
    return !anyOf(ledger,
                  {Unseen::processes, Unseen::scans, Unseen::pidNamespaces, Unseen::discovery});
}

bool HostModel::everyHolderSeen() const {
    return everyProcessSeen() && !anyOf(ledger, {Unseen::sockets});
}

std::span<const findings::FindingKind> HostModel::withheldKinds() const {
    if (everyHolderSeen()) return {};
    return holderKinds;
}

std::string_view HostModel::labelOf(std::uint64_t inode) const {
    const auto found = byInode.find(inode);
    return found == byInode.end() ? std::string_view() : std::string_view(labels[found->second]);
}

std::optional<std::size_t> HostModel::positionOf(std::uint64_t inode) const {
    const auto found = byInode.find(inode);
    if (found == byInode.end()) return std::nullopt;
    return found->second;
}

std::vector<const NotShown*> HostModel::hostWide() const {
    std::vector<const NotShown*> entries;
    for (const NotShown& entry : ledger) {
        if (entry.what != Unseen::discovery && !saidInItsNamespace(entry.what))
            entries.push_back(&entry);
    }
    return entries;
}

std::string linkLimitReason(std::size_t maxLinks) {
    std::string reason = "past the limit of ";
    report::appendDecimal(reason, maxLinks);
    reason += " links a namespace";
    return reason;
}

HostModel modelOf(netns::Discovery discovery, HostReading reading, FindingsWanted wanted,
                  std::size_t maxLinks) {
    HostModel model;
    model.discovery = std::move(discovery);
    model.reading = std::move(reading);
    const std::size_t count =
        std::min(model.discovery.namespaces.size(), model.reading.namespaces.size());
    const std::size_t linksCut = cutLinks(model.discovery, model.reading, count, maxLinks);
    model.labels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const netns::NetworkNamespace& space = model.discovery.namespaces[i];
        model.labels.push_back(namespaceLabel(space, model.reading.namespaces[i]));
        if (space.id) model.byInode.emplace(space.id->inode, i);
    }
    model.ledger = ledgerOf(model.discovery, model.reading, maxLinks, linksCut);
    std::vector<pairing::ReadNamespace> spaces(count);
    for (std::size_t i = 0; i < count; ++i) {
        const NamespaceReading& space = model.reading.namespaces[i];
        if (const auto& id = model.discovery.namespaces[i].id) spaces[i].inode = id->inode;
        if (space.enterError != 0 || space.dump.links.error) continue;
        spaces[i].links = space.dump.links.links;
        spaces[i].remotePeers = space.remotePeers;
    }
    model.ends = pairing::linkEnds(spaces);
    for (auto& space : model.ends) {
        for (pairing::LinkEnds& ends : space) {
            if (auto* far = std::get_if<pairing::PeerInNamespace>(&ends.peer))
                far->label = model.labelOf(far->namespaceInode);
        }
    }
    if (wanted == FindingsWanted::yes) {
        model.findings = findings::findingsOf(
            model.discovery, model.reading, model.ends, model.everyHolderSeen(),
            [&model](const findings::Finding& finding) { return findingMessage(model, finding); });
    }
    model.exitStatus = model.ledger.empty() ? exitWhole : exitPartial;
    model.checkStatus = !model.findings.found.empty()   ? exitFinding
                        : model.exitStatus == exitWhole ? exitWhole
                                                        : exitUnknown;
    return model;
}

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// The host model: what discovery found, what was read of it, the findings,
// each namespace's label, one ledger of what was not seen and the exit
// status, all made once after the reading. Every writer renders it and
// decides nothing: what is partial, what is withheld and how the run ends
// are fields of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "findings/findings.h"
#include "hostreport/host_reading.h"
#include "netns/namespaces.h"
#include "pairing/veth_pairs.h"
#include "rtnetlink/link_dump.h"

namespace linkreport::hostreport {

// What could not be seen, in the order the ledger lists it.
enum class Unseen {
    processes,      // processes whose network namespace could not be read
    scans,          // processes whose threads or descriptors could not be scanned
    mounts,         // mount tables and nsfs mounts that could not be read
    sockets,        // sockets that could not be copied or asked
    mountBudget,    // mount tables past their read budget
    pidNamespaces,  // the processes of other PID namespaces
    ownerCgroups,   // owners whose cgroups could not be verified as root's
    ownerFiles,     // owners whose runtime files could not be read
    ownerBudget,    // owners past the runtime files' read budget
    cniBudget,      // CNI files past the read budget
    linkLimit,      // links past the limit of links shown in a namespace
    discovery,      // discovery itself failed
    namespaces,     // a namespace that could not be entered
    links,          // a namespace whose links could not be listed
    addresses,      // a namespace whose addresses could not be listed
};

// The name of `what` in the JSON's notShown and the metrics' "what" label.
std::string_view unseenName(Unseen what);

// Whether `what` is said in the block of the namespace it is about, rather
// than in a line of its own after the namespaces.
inline bool saidInItsNamespace(Unseen what) {
    return what == Unseen::namespaces || what == Unseen::links || what == Unseen::addresses;
}

// One entry of the ledger.
struct NotShown {
    Unseen what = Unseen::processes;
    // The errno behind it, or 0 where the reason is not one.
    int error = 0;
    // Why, unescaped: the error's text or a fixed phrase.
    std::string reason{};
    std::size_t count = 0;

    friend bool operator==(const NotShown&, const NotShown&) = default;
};

// The reason of the entries for what lay past a read budget, and of the
// one for a child PID namespace.
inline constexpr std::string_view pastBudgetReason = "past the 64 MiB read budget";
inline constexpr std::string_view childPidNamespaceReason =
    "this program runs in a child PID namespace";

// What a namespace says in place of its links, or of their addresses: the
// one rule of "this namespace has an error line".
struct NamespaceFault {
    Unseen what = Unseen::namespaces;
    // As the ledger's reason.
    std::string reason{};
};
std::optional<NamespaceFault> faultOf(const NamespaceReading& space);

// The kinds the findings do not look for unless every holder was seen.
inline constexpr std::array<findings::FindingKind, 4> holderKinds{
    findings::FindingKind::danglingVeth, findings::FindingKind::leakedNamespace,
    findings::FindingKind::staleCniResult, findings::FindingKind::staleIpamLease};

// Whether the model carries findings: the text report does without.
enum class FindingsWanted { no, yes };

struct HostModel {
    netns::Discovery discovery{};
    HostReading reading{};
    // What each namespace is known by, in discovery's order, escaped as
    // a header escapes it: "current", its first owner's line, its first
    // mount path, or "".
    std::vector<std::string> labels{};
    // For each link of each namespace read whole, what it is joined to: its
    // master, its peer (the far one labelled) and the far end the reading
    // proves. All pairing is here.
    std::vector<std::vector<pairing::LinkEnds>> ends{};
    findings::Findings findings{};
    // Every namespace-level and host-level gap, in Unseen's order, each
    // reason counted once.
    std::vector<NotShown> ledger{};
    // exitWhole when the ledger is empty, else exitPartial.
    int exitStatus = 0;
    // --check's: exitFinding for any finding, else exitWhole or exitUnknown
    // as exitStatus.
    int checkStatus = 0;

    // Whether every process and socket that might hold a namespace was
    // looked at: the findings that need it are looked for only then.
    bool everyHolderSeen() const;
    // Whether every process was: a header then says "no processes".
    bool everyProcessSeen() const;
    // The kinds not looked for, in kind order; empty when every holder was
    // seen.
    std::span<const findings::FindingKind> withheldKinds() const;
    const pairing::LinkEnds& endsOf(std::size_t space, std::size_t link) const {
        return ends[space][link];
    }
    // The link `at` names.
    const rtnetlink::LinkRecord& link(pairing::LinkRef at) const {
        return reading.namespaces[at.space].dump.links.links[at.link];
    }
    // The label of the namespace with inode `inode`; "" for one not read.
    std::string_view labelOf(std::uint64_t inode) const;
    // The position of the namespace with inode `inode`, if it was read.
    std::optional<std::size_t> positionOf(std::uint64_t inode) const;
    // The entries said after the namespaces, in the ledger's order.
    std::vector<const NotShown*> hostWide() const;

    // Inode to position, for labelOf and positionOf.
    std::unordered_map<std::uint64_t, std::size_t> byInode{};
};

// No limit on the links shown in a namespace.
inline constexpr std::size_t noLinkLimit = SIZE_MAX;

// The reason of the entry for the links past `maxLinks`.
std::string linkLimitReason(std::size_t maxLinks);

// The model of `reading`, which was read for `discovery`. Of each namespace
// but the program's own, only the first `maxLinks` links (and their
// addresses) are kept, and the rest counted in the ledger: the program's
// own is the host's, with one veth for each container, so never cut.
HostModel modelOf(netns::Discovery discovery, HostReading reading,
                  FindingsWanted wanted = FindingsWanted::yes, std::size_t maxLinks = noLinkLimit);

}  // namespace linkreport::hostreport

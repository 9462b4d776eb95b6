// SPDX-License-Identifier: MIT
// What the text and JSON writers both say of a reading: header lines, the
// "Not shown:" lines, peers, masters and the labels of far namespaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostmodel/host_model.h"
#include "hostreading/host_reading.h"
#include "netns/namespaces.h"
#include "pairing/parent_links.h"
#include "pairing/veth_pairs.h"
#include "rtnetlink/link_dump.h"

namespace linkreport::hostreport {

// "Network namespace INODE[, current][, PATH[ (mount namespace of pid
// P)]...]: PROCESSES", unstyled and without its newline; paths and process
// names escaped for a header. Unless `allProcessesSeen`, PROCESSES is "no
// processes seen", or the processes listed and "; some processes not seen".
std::string headerLine(const netns::NetworkNamespace& space, bool allProcessesSeen = true);

// "Error entering namespace: REASON", without its indent or newline: what
// every writer says in place of the links of a namespace it could not enter.
std::string enterErrorText(int error);

// "Error finding network namespaces: REASON", without its newline: what the
// text and --check reports say after the namespaces when discovery failed.
std::string discoveryErrorText(int error);

// The line that says the processes of other PID namespaces were not seen.
inline constexpr std::string_view childPidNamespaceLine =
    "Not shown: the processes of other PID namespaces (this program runs in a child PID "
    "namespace)\n";

// The line that says ledger entry `entry`, with its newline: "Not shown:
// ..." for one said after the namespaces, the discovery error line for
// discovery's; "" for one said in a namespace's block.
std::string notShownLine(const NotShown& entry);

// What the text and --check say after the namespaces: the discovery error,
// then the "Not shown:" line of each entry of the ledger said there, in its
// order. "" when everything was seen.
std::string closingLines(const HostModel& model);

// The kernel's name of an IF_OPER_* state, as "LOWERLAYERDOWN"; "UNKNOWN"
// for a value it does not define.
std::string_view operStateName(std::uint8_t operState);

// The same in lower case, as the JSON document and the metrics name it:
// "lowerlayerdown".
std::string operStateLowerName(std::uint8_t operState);

// The kernel's name of a BR_STATE_* port state in lower case
// ("forwarding", "blocking"); "unknown" for a value it does not define.
std::string_view bridgePortStateName(std::uint8_t state);

// What "   Bridge port: " says of `port`: its state, then "learning off",
// "unicast flood off" and "hairpin on" where they hold; "" for a port
// that plainly forwards, which says nothing.
std::string bridgePortWords(const rtnetlink::BridgePortData& port);

// What link `i` of `reading` stands on; NoParent for a reading made
// without parents.
const pairing::Parent& parentOf(const NamespaceReading& reading, std::size_t i);

}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// The host's network as a Graphviz DOT graph: a cluster per namespace,
// labelled as the brief view names it, with its owners; a node per link
// with its name, state and addresses, a bridge and its ports in one group;
// an edge for each veth pair the reading proves, and to each link's master
// and parent; links that are down or named by a finding drawn in colour,
// and the findings and the closing lines in a legend. Every text is
// escaped as the text report escapes it, then for DOT's quoted strings, so
// the graph is valid whatever the names.
#pragma once

#include "hostmodel/host_model.h"
#include "hostreport/selection.h"

namespace linkreport::hostreport {

// Whether loopbacks are drawn: on a host of many containers, one per
// namespace says nothing.
enum class Loopbacks { left, drawn };

// Writes the graph of `model` to `fd`, of the namespaces and links `shown`
// holds (everything without it): 0, or the errno of the write that failed.
int writeHostDot(const HostModel& model, int fd, Loopbacks loopbacks = Loopbacks::left,
                 const Shown* shown = nullptr);

}  // namespace linkreport::hostreport

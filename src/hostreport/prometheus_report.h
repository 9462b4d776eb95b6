// SPDX-License-Identifier: MIT
// The host-wide report as Prometheus metrics (linkreport-all --prometheus),
// in the text exposition format 0.0.4, for the node exporter's textfile
// collector: every family under the prefix linkreport_ with its HELP and
// TYPE, and no timestamps. Made of the same reading as the text report:
// each label value is the text that the text report prints in its place,
// then escaped as the format asks (\\, \" and \n).
//
// A host of N namespaces, O owners, L links (C of them with counters read)
// and R kinds of reason for what was not shown gives 2N + O + 6L + 8C +
// R + 9 series: linear in what it reads. A node of K containers, each in
// a namespace of its own with a loopback and a veth to a bridge, has
// N = K + 1, O = K and L = 3K + 2 plus the host's other links.
#pragma once

#include "hostmodel/host_model.h"

namespace linkreport::hostreport {

// Writes the exposition of `model` to `fd` in one piece, once it is whole:
// 0, or the errno of the write that failed. It has a linkreport_not_shown
// series for every entry of the ledger, and says linkreport_report_complete
// 0 exactly when the model's exitStatus is exitPartial; one series for each
// kind of finding, 0 included, but for the kinds the model withheld.
int writeHostMetrics(const HostModel& model, int fd);

// The exposition of a report cut short for want of memory: only
// linkreport_report_complete 0. It allocates nothing; returns as
// writeHostMetrics.
int writeOutOfMemoryMetrics(int fd) noexcept;

}  // namespace linkreport::hostreport

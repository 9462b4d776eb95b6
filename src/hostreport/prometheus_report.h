// SPDX-License-Identifier: MIT
// The host-wide report as Prometheus metrics (linkreport-all --prometheus),
// in the text exposition format 0.0.4, for the node exporter's textfile
// collector: every family under the prefix linkreport_ with its HELP and
// TYPE, and no timestamps. Each label value is the raw name wherever it is
// well-formed UTF-8 (each other byte as the characters \xHH), then escaped
// as the format asks (\\, \" and \n); no label is named as a scrape
// configuration's target labels are (pod, namespace, container, node,
// instance, job, service).
//
// A host of N namespaces, O owners, L links (C of them with counters read)
// and R kinds of reason for what was not shown gives 2N + O + 6L + 8C +
// R + 11 series: linear in what it reads. A node of K containers, each in
// a namespace of its own with a loopback and a veth to a bridge, has
// N = K + 1, O = K and L = 3K + 2 plus the host's other links.
#pragma once

#include <cstdint>
#include <string_view>

#include "hostreport/host_model.h"

namespace linkreport::hostreport {

// What the exposition says of the run rather than of the host.
struct MetricsStamp {
    // When the reading ended, in seconds since the epoch.
    std::uint64_t timeSeconds = 0;
    std::string_view version{};
};

// Writes the exposition of `model` to `fd` in one piece, once it is whole:
// 0, or the errno of the write that failed. It has a linkreport_not_shown
// series for every entry of the ledger, and says linkreport_report_complete
// 0 exactly when the model's exitStatus is exitPartial; one series for each
// kind of finding, 0 included, or for the kinds the model withheld one in
// linkreport_findings_withheld.
int writeHostMetrics(const HostModel& model, int fd, const MetricsStamp& stamp = {});

// The exposition of a report cut short for want of memory: only
// linkreport_report_complete 0. It allocates nothing; returns as
// writeHostMetrics.
int writeOutOfMemoryMetrics(int fd) noexcept;

}  // namespace linkreport::hostreport

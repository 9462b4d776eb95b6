// SPDX-License-Identifier: MIT
// The host-wide report as one JSON document (linkreport-all --json), made
// of the same reading as the text report and laid out as
// docs/linkreport-all.schema.json describes, schema 1. Every string in it
// holds the text that the text report prints in its place, so a name reads
// the same in both and the document is valid UTF-8 whatever bytes the
// kernel or /proc gave.
#pragma once

#include "hostmodel/host_model.h"
#include "hostreport/selection.h"

namespace linkreport::hostreport {

// The version the document carries in "schema".
inline constexpr int jsonSchemaVersion = 1;

// What a selection made of the model: its criteria and what they select;
// both none for the whole report.
struct Selected {
    const Selection* selection = nullptr;
    const Shown* shown = nullptr;
};

// Writes the document of `model`, its findings included, to `fd` in one
// piece, once it is whole: 0, or the errno of the write that failed. With
// a selection, only the namespaces and links it shows are in it, and its
// "selection" member says what was applied.
int writeHostJson(const HostModel& model, int fd, const Selected& selected = {});

// The document of a report cut short for want of memory: no namespace, and
// the failure as its error. It allocates nothing. Returns as writeHostJson
// does.
int writeOutOfMemoryJson(int fd) noexcept;

}  // namespace linkreport::hostreport

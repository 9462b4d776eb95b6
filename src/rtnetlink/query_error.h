// SPDX-License-Identifier: MIT
// The failure value of every kernel query.
#pragma once

#include <optional>
#include <string>

namespace linkreport::rtnetlink {

// Returned beside a query's result, never thrown. `text` is one line that
// the report prints unchanged.
struct QueryError {
    std::string text;
    // The Linux error number behind the failure; 0 when the failure is this
    // program's own finding rather than the kernel's or a system call's.
    int systemCode = 0;
    // Set only for the interrupted-dump error, which alone comes with a
    // usable (but possibly inconsistent) list.
    bool interruptedDump = false;

    friend bool operator==(const QueryError&, const QueryError&) = default;
};

using MaybeError = std::optional<QueryError>;

// The text of a Linux error number: the C library's description with its
// first letter lowered when the second is lower case ("invalid argument"),
// "stale NFS file handle" for ESTALE, and "errno N" for numbers without a
// description (41, 58, and 133 upwards).
std::string systemErrorText(int code);

// A QueryError for error number `code`, with the text above.
QueryError systemError(int code);

// A QueryError of this program's own finding (systemCode 0).
QueryError ownError(std::string text);

// "results may be incomplete or inconsistent", with interruptedDump set.
QueryError interruptedDumpError();

}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
#include "rtnetlink/query_error.h"

#include <cerrno>
#include <cstring>

namespace linkreport::rtnetlink {
namespace {

// Codes above this one postdate the descriptions this program's texts
// follow, so they read as bare numbers whatever the C library knows.
constexpr int lastDescribedCode = 132;

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

}  // namespace

std::string systemErrorText(int code) {
    if (code == ESTALE) return "stale NFS file handle";
    // strerrordesc_np is thread-safe and, unlike strerror, gives nothing
    // (rather than "Unknown error N") for numbers without a description.
    const char* description =
        code >= 1 && code <= lastDescribedCode ? strerrordesc_np(code) : nullptr;
    if (description == nullptr || *description == '\0') return "errno " + std::to_string(code);
    std::string text(description);
    if (text.size() >= 2 && isUpper(text[0]) && isLower(text[1])) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

QueryError systemError(int code) {
    return QueryError{systemErrorText(code), code, false};
}

QueryError ownError(std::string text) {
    return QueryError{std::move(text), 0, false};
}

QueryError interruptedDumpError() {
    return QueryError{"results may be incomplete or inconsistent", 0, true};
}

}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
#include "rtnetlink/query_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/printers.h"

namespace linkreport::rtnetlink {
namespace {

// Checks how failures are worded and marked: system errors by code, the program's own findings,
// and the interrupted dump. The table runs each code through systemErrorText and systemError,
// which must agree on the text.
struct ErrorText {
    int code;
    const char* text;
};

void PrintTo(const ErrorText& row, std::ostream* out) {
    *out << "code " << row.code;
}

class SystemErrorTextTest : public ::testing::TestWithParam<ErrorText> {};

TEST_P(SystemErrorTextTest, ReadsAsTheReportPrintsIt) {
    const auto& row = GetParam();
    EXPECT_EQ(systemErrorText(row.code), row.text);
    // The last member is the interrupted-dump mark, which a plain system error leaves false.
    EXPECT_EQ(systemError(row.code), (QueryError{row.text, row.code, false}));
}

// Known codes start in lower case, while capitals further on, as in "RF-kill", stay. Codes without
// a text, zero and negative ones included, fall back to "errno" and the number.
INSTANTIATE_TEST_SUITE_P(
    Codes, SystemErrorTextTest,
    ::testing::Values(
        ErrorText{1, "operation not permitted"}, ErrorText{11, "resource temporarily unavailable"},
        ErrorText{22, "invalid argument"}, ErrorText{105, "no buffer space available"},
        ErrorText{116, "stale NFS file handle"}, ErrorText{41, "errno 41"},
        ErrorText{58, "errno 58"}, ErrorText{132, "operation not possible due to RF-kill"},
        ErrorText{133, "errno 133"}, ErrorText{200, "errno 200"},
        // The second letter is not lower case, so the first stays.
        ErrorText{73, "RFS specific error"}, ErrorText{0, "errno 0"}, ErrorText{-5, "errno -5"}));

TEST(QueryErrorTest, OwnFindingsCarryNoSystemCode) {
    // Unlike a system error's text, this one keeps its capital letter.
    EXPECT_EQ(ownError("Wrong socket type"), (QueryError{"Wrong socket type", 0, false}));
}

TEST(QueryErrorTest, OnlyTheInterruptedDumpErrorIsMarked) {
    EXPECT_EQ(interruptedDumpError(),
              (QueryError{"results may be incomplete or inconsistent", 0, true}));
    EXPECT_FALSE(systemError(EBUSY).interruptedDump);
}

}  // namespace
}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
// The name escape on arbitrary bytes, in both of its forms: what it prints is
// well-formed UTF-8 with no control character, no backslash but those that
// start an escape, no invisible or line-breaking character and no leading
// combining mark; a header name holds none of its delimiters raw; and
// replacing each \xHH by its byte gives the input back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "styling/combining_marks.h"
#include "styling/utf8.h"
#include "support/unescape.h"
#include "text/text_forms.h"

using namespace linkreport;

namespace {

// A character this fuzz target knows to be unsafe raw, listed here apart
// from the escape's own rules.
bool unsafe(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x115F ||
           c == 0x1160 || (c >= 0x200B && c <= 0x200F && c != 0x200C && c != 0x200D) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x3164 || c == 0xFEFF || c == 0xFFA0;
}

void checkShown(std::string_view name, std::string_view shown, std::string_view delimiters) {
    FUZZ_CHECK(testing::unescapeName(shown) == name);
    for (std::size_t at = 0; at < shown.size();) {
        const styling::Utf8Sequence sequence = styling::decodeUtf8(shown, at);
        FUZZ_CHECK(sequence.length != 0);
        FUZZ_CHECK(!unsafe(sequence.codePoint));
        FUZZ_CHECK(at != 0 || !styling::isCombiningMark(sequence.codePoint));
        FUZZ_CHECK(sequence.codePoint >= 0x80 ||
                   delimiters.find(static_cast<char>(sequence.codePoint)) ==
                       std::string_view::npos);
        at += sequence.length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    std::string shown;
    report::appendEscapedName(shown, name);
    checkShown(name, shown, "");
    std::string header;
    report::appendEscapedHeaderName(header, name);
    checkShown(name, header, "(),:");
    return 0;
}

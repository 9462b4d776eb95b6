// SPDX-License-Identifier: MIT
// render under every profile, for a style chosen by the first bytes and an
// arbitrary text. Plain output is the text with tabs widened, CR LF folded and
// lines padded; every other profile wraps each of those same lines in one
// start sequence and one reset, and adds nothing else.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "styling/style.h"

using namespace linkreport::styling;

namespace {

constexpr std::string_view reset = "\x1b[0m";

// Byte 0 picks bold, faint and the kind of colour text; byte 1 the colour.
Style styleOf(std::string_view& input) {
    if (input.size() < 2) {
        input = {};
        return {};
    }
    const auto choice = static_cast<std::uint8_t>(input[0]);
    const auto colour = static_cast<std::uint8_t>(input[1]);
    input.remove_prefix(2);
    if ((choice & 0x80U) != 0) {
        return {};
    }
    Style style = Style{}.withBold((choice & 1U) != 0).withFaint((choice & 2U) != 0);
    switch ((choice >> 2) & 3U) {
        case 0:
            return style;
        case 1:
            return style.withForeground(std::to_string(colour));
        case 2:
            return style.withForeground("#" + std::string(input.substr(0, colour % 8)));
        default:
            return style.withForeground(input.substr(0, colour % 8));
    }
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    lines.push_back(text);
    return lines;
}

// Plain's bytes without spaces and CR; widened tabs, folded CR LF and padding
// only ever add or remove those.
std::string withoutSpacing(std::string_view text) {
    std::string kept;
    std::copy_if(text.begin(), text.end(), std::back_inserter(kept),
                 [](char c) { return c != ' ' && c != '\t' && c != '\r'; });
    return kept;
}

// `styled` is `plain` with the line's text between `start` and a reset, and
// its padding (spaces only) behind the reset.
bool wraps(std::string_view styled, std::string_view plain, std::string_view start) {
    if (styled.size() != start.size() + plain.size() + reset.size() || !styled.starts_with(start)) {
        return false;
    }
    for (std::size_t cut = plain.size();; --cut) {
        if (styled.substr(start.size(), cut) == plain.substr(0, cut) &&
            styled.substr(start.size() + cut, reset.size()) == reset &&
            styled.substr(start.size() + cut + reset.size()) == plain.substr(cut)) {
            return true;
        }
        if (cut == 0 || plain[cut - 1] != ' ') {
            return false;
        }
    }
}

std::string rendered(const Style& style, std::string_view text, ColourProfile profile) {
    std::string out;
    render(out, style, text, profile);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const Style style = styleOf(text);

    const std::string plain = rendered(style, text, ColourProfile::Plain);
    FUZZ_CHECK(std::count(plain.begin(), plain.end(), '\x1b') ==
               std::count(text.begin(), text.end(), '\x1b'));
    FUZZ_CHECK(withoutSpacing(plain) == withoutSpacing(text));
    const auto plainLines = linesOf(plain);

    for (const auto profile :
         {ColourProfile::TrueColour, ColourProfile::Ansi256, ColourProfile::Ansi16}) {
        const std::string styled = rendered(style, text, profile);
        const auto styledLines = linesOf(styled);
        FUZZ_CHECK(styledLines.size() == plainLines.size());
        if (style.empty() || styled == plain) {
            FUZZ_CHECK(styled == plain);
            continue;
        }
        // The start sequence: ESC [ parameters m, the same on every line.
        const std::size_t end = styledLines[0].find('m');
        FUZZ_CHECK(styledLines[0].starts_with("\x1b[") && end != std::string_view::npos);
        const auto start = styledLines[0].substr(0, end + 1);
        FUZZ_CHECK(start.size() > 3 && start.find_first_not_of("0123456789;", 2) == end);
        for (std::size_t i = 0; i < plainLines.size(); ++i) {
            FUZZ_CHECK(wraps(styledLines[i], plainLines[i], start));
        }
    }
    return 0;
}

// SPDX-License-Identifier: MIT
#include "styling/colour_profile.h"

#include <unistd.h>

#include <cstdlib>

#include "styling/lower_case.h"

namespace linkreport::styling {
namespace {

class ProcessEnvironment final : public Environment {
public:
    std::string get(std::string_view name) const override {
        const char* value = std::getenv(std::string(name).c_str());
        return value == nullptr ? std::string() : std::string(value);
    }
};

ColourProfile levelFromTerm(std::string_view term) {
    for (const std::string_view rich :
         {"alacritty", "contour", "rio", "wezterm", "xterm-ghostty", "xterm-kitty"}) {
        if (term == rich) return ColourProfile::TrueColour;
    }
    if (term == "linux" || term == "xterm") return ColourProfile::Ansi16;
    if (term.find("256color") != std::string_view::npos) return ColourProfile::Ansi256;
    if (term.find("color") != std::string_view::npos) return ColourProfile::Ansi16;
    if (term.find("ansi") != std::string_view::npos) return ColourProfile::Ansi16;
    return ColourProfile::Plain;
}

ColourProfile baseLevel(const Environment& environment, bool terminal) {
    if (!terminal) return ColourProfile::Plain;
    if (environment.get("GOOGLE_CLOUD_SHELL") == "true") return ColourProfile::TrueColour;

    const std::string term = environment.get("TERM");
    const std::string colourTerm = lowerCaseForComparison(environment.get("COLORTERM"));
    if (colourTerm == "24bit" || colourTerm == "truecolor") {
        // GNU screen passes no direct colour through; tmux, which also
        // announces itself as "screen", does.
        if (term.starts_with("screen") && environment.get("TERM_PROGRAM") != "tmux") {
            return ColourProfile::Ansi256;
        }
        return ColourProfile::TrueColour;
    }
    if (colourTerm == "yes" || colourTerm == "true") return ColourProfile::Ansi256;
    return levelFromTerm(term);
}

}  // namespace

// COLORTERM is compared with ASCII words, so only characters whose lower
// case is ASCII can make a difference: A-Z, U+0130 (lower case "i") and
// U+212A KELVIN SIGN (lower case "k"). Keeping every other byte cannot turn
// a value that does not match into one that does, so no Unicode table is
// needed.
std::string lowerCaseForComparison(std::string_view text) {
    static constexpr std::string_view capitalIWithDot = "\xC4\xB0";
    static constexpr std::string_view kelvinSign = "\xE2\x84\xAA";
    std::string lower;
    lower.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with(capitalIWithDot)) {
            lower += 'i';
            at += capitalIWithDot.size();
        } else if (rest.starts_with(kelvinSign)) {
            lower += 'k';
            at += kelvinSign.size();
        } else {
            const char c = text[at++];
            lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return lower;
}

const Environment& processEnvironment() {
    static const ProcessEnvironment environment;
    return environment;
}

bool outputIsTerminal(const Environment& environment, int fd) {
    if (!environment.get("CI").empty()) return false;
    // isatty makes the TCGETS request; any failure means "not a terminal".
    return ::isatty(fd) == 1;
}

ColourProfile decideColourProfile(const Environment& environment, bool terminal) {
    if (!environment.get("NO_COLOR").empty()) return ColourProfile::Plain;

    const std::string force = environment.get("CLICOLOR_FORCE");
    const bool forced = !force.empty() && force != "0";
    if (environment.get("CLICOLOR") == "0" && !forced) return ColourProfile::Plain;

    const ColourProfile base = baseLevel(environment, terminal);
    if (base == ColourProfile::Plain && forced) return ColourProfile::Ansi16;
    return base;
}

Styler& Styler::instance() {
    static Styler styler(STDOUT_FILENO, processEnvironment());
    return styler;
}

ColourProfile Styler::currentProfile() {
    // Callers that arrive while the first one decides wait for it.
    const std::lock_guard deciding(deciding_);
    if (!profile_) profile_ = detectColourProfile();
    return *profile_;
}

ColourProfile Styler::detectColourProfile() const {
    return decideColourProfile(environment_, outputIsTerminal());
}

bool Styler::outputIsTerminal() const {
    return styling::outputIsTerminal(environment_, outputFd_);
}

ColourProfile currentProfile() {
    return Styler::instance().currentProfile();
}

}  // namespace linkreport::styling

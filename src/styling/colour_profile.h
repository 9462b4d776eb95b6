// SPDX-License-Identifier: MIT
// The run's colour capability, decided once from the environment and from
// whether standard output is a terminal.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace linkreport::styling {

enum class ColourProfile { TrueColour, Ansi256, Ansi16, Plain };

// Where the decision reads variables from. An unset variable reads as "".
class Environment {
public:
    Environment() = default;
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    virtual ~Environment() = default;
    virtual std::string get(std::string_view name) const = 0;
};

// The process environment.
const Environment& processEnvironment();

// The terminal test: false when CI is non-empty, otherwise whether the
// TCGETS request on `fd` succeeds.
bool outputIsTerminal(const Environment& environment, int fd);

// The decision itself, for an environment and a terminal answer. Pure.
ColourProfile decideColourProfile(const Environment& environment, bool terminal);

// Decides the profile on the first currentProfile() call and holds it for
// the run. The report has one, bound to standard output (instance()).
// Safe for concurrent callers: the decision runs at most once, and callers
// that arrive meanwhile wait for it.
class Styler {
public:
    // The process-wide styler: descriptor 1 and the process environment.
    static Styler& instance();

    Styler(const Styler&) = delete;
    Styler& operator=(const Styler&) = delete;

    ColourProfile currentProfile();

    // Reads the styler's environment and tests its descriptor; each call
    // decides afresh and stores nothing.
    ColourProfile detectColourProfile() const;
    bool outputIsTerminal() const;

protected:
    // Bound to `outputFd` and reading `environment`, which must outlive it.
    Styler(int outputFd, const Environment& environment)
        : outputFd_(outputFd), environment_(environment) {}

private:
    int outputFd_;
    const Environment& environment_;
    std::mutex deciding_;
    std::optional<ColourProfile> profile_;
};

// The process-wide Styler's currentProfile().
ColourProfile currentProfile();

}  // namespace linkreport::styling

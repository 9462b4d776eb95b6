// The run's colour capability, decided once from the environment and from
// whether standard output is a terminal.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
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

// The single process-wide styler, bound to standard output. It decides the
// profile on the first currentProfile() call and holds it for the run.
// Safe for concurrent callers: the decision runs at most once, and callers
// that arrive meanwhile wait for it.
class Styler {
public:
    static Styler& instance();

    ColourProfile currentProfile();

    // Reads the process environment and tests the bound descriptor.
    ColourProfile detectColourProfile() const;
    bool outputIsTerminal() const;

    int output() const { return outputFd_; }

private:
    explicit Styler(int outputFd) : outputFd_(outputFd) {}

    int outputFd_;
    std::once_flag decided_;
    mutable std::shared_mutex lock_;
    ColourProfile profile_ = ColourProfile::Plain;
};

// Shorthands for the process-wide Styler.
ColourProfile currentProfile();
ColourProfile detectColourProfile();
bool outputIsTerminal();

}  // namespace linkreport::styling

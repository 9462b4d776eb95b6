// SPDX-License-Identifier: MIT
// Styles and the SGR text they render to.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "styling/colour_profile.h"

namespace linkreport::styling {

// An immutable value: bold, faint and a foreground colour text. Building
// one decides nothing. A style on which nothing was ever set is the empty
// style, which render() leaves unwrapped.
class Style {
public:
    Style() = default;

    [[nodiscard]] Style withBold(bool on = true) const;
    [[nodiscard]] Style withFaint(bool on = true) const;
    // "" is no colour; "0".."15" a basic colour; "16".."255" a palette
    // colour (ASCII digits only, leading zeros allowed); "#rrggbb" or "#rgb"
    // a 24-bit colour; anything else no colour.
    [[nodiscard]] Style withForeground(std::string_view colour) const;

    bool bold() const { return bold_; }
    bool faint() const { return faint_; }
    const std::string& foreground() const { return foreground_; }
    bool empty() const { return !touched_; }

private:
    std::string foreground_;
    bool bold_ = false;
    bool faint_ = false;
    bool touched_ = false;
};

// Appends `text` wrapped in `style` for `profile` (the process-wide
// Styler's currentProfile() in the programs) to `out`, the line the caller
// is composing. Never fails.
void render(std::string& out, const Style& style, std::string_view text, ColourProfile profile);

// Whether render would append `text` as it is: a piece of one line without
// tab or CR, in no style or under Plain.
bool rendersAsItself(const Style& style, std::string_view text, ColourProfile profile);

// The 256-colour palette, each entry "#rrggbb" in lower case.
const std::array<std::string, 256>& palette();

// The basic colour (0..15) nearest to palette colour `index` (16..255) by
// colourDistance, the lowest index winning a tie. A basic colour is its own
// nearest; an index outside the palette gives -1.
int nearestBasicColour(int index);

// Distance between two colours, each given as "#rrggbb" (or "#rgb"): the
// Euclidean distance of their HSLuv triples with the hue divided by 100.
// A text that names no 24-bit colour is infinitely far from everything.
double colourDistance(std::string_view first, std::string_view second);

}  // namespace linkreport::styling

// SPDX-License-Identifier: MIT
// The HSLuv model, as the colour distance uses it: hue in degrees, and
// saturation and lightness on the scale 0 to 1.
#pragma once

namespace linkreport::styling {

struct Hsluv {
    double hue = 0;         // degrees, 0 up to but not including 360; 0 for greys
    double saturation = 0;  // 0 to 1
    double lightness = 0;   // 0 to 1
};

// The HSLuv triple of an sRGB colour whose components lie in 0 to 1.
Hsluv hsluvFromRgb(double red, double green, double blue);

// The largest chroma (0 to 100 scale) that sRGB reaches at `lightness`
// (0 to 100 scale) and `hue` (degrees).
double maxChroma(double lightness, double hue);

// The Euclidean distance between two triples, with the hue divided by 100
// and not wrapped around the circle.
double hsluvDistance(const Hsluv& first, const Hsluv& second);

}  // namespace linkreport::styling

// SPDX-License-Identifier: MIT
#include "styling/hsluv.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace linkreport::styling {
namespace {

// CIE constants as the HSLuv reference gives them, kept to the digit so
// that the reduction of palette colours matches it exactly, including the
// close calls.
constexpr double epsilon = 0.008856451679035631;
// Multiplied by epsilon this gives 8, the lightness at which the linear and the cube-root formulas
// meet.
constexpr double kappa = 903.2962962962963;

// The white values are the row sums of the matrix in hsluvFromRgb, so equal components land on
// this chromaticity, up to rounding.
constexpr double whiteX = 0.95045592705167;
constexpr double whiteY = 1.0;
constexpr double whiteZ = 1.089057750759878;

// XYZ to linear sRGB; each row bounds the gamut for one channel.
constexpr std::array<std::array<double, 3>, 3> toLinearRgb{{
    {3.2409699419045213, -1.5373831775700935, -0.4986107602930033},
    {-0.9692436362808798, 1.8759675015077206, 0.04155505740717561},
    {0.05563007969699361, -0.20397695888897657, 1.0569715142428786},
}};

double linearise(double value) {
    if (value <= 0.04045) return value / 12.92;
    return std::pow((value + 0.055) / 1.055, 2.4);
}

struct Chromaticity {
    double u = 0;
    double v = 0;
};

// Black makes the denominator 0. The zero pair returned then does no harm, because hsluvFromRgb
// multiplies it by a lightness of 0.
Chromaticity chromaticity(double x, double y, double z) {
    const double denominator = x + 15 * y + 3 * z;
    if (denominator == 0) return {};
    return {4 * x / denominator, 9 * y / denominator};
}

}  // namespace

// At a fixed lightness, each channel reaching 0 or 1 is a straight line in the u, v plane. The
// result is the distance from the origin, along the hue's ray, to the nearest of these six lines.
double maxChroma(double lightness, double hue) {
    const double theta = hue / 360 * 2 * 3.141592653589793;
    // 1560896 is 116 cubed, so this recovers relative Y from lightness: 50 gives about 0.184. Up
    // to lightness 8 the linear form applies instead.
    double sub = std::pow(lightness + 16, 3) / 1560896;
    if (!(sub > epsilon)) sub = lightness / kappa;

    double smallest = std::numeric_limits<double>::max();
    for (const auto& [m1, m2, m3] : toLinearRgb) {
        for (const double t : {0.0, 1.0}) {
            const double bottom = (632260 * m3 - 126452 * m2) * sub + 126452 * t;
            const double slope = (284517 * m1 - 94839 * m3) * sub / bottom;
            const double intercept = ((838422 * m3 + 769860 * m2 + 731718 * m1) * lightness * sub -
                                      769860 * t * lightness) /
                                     bottom;
            // A negative length lies behind the ray, and a parallel line gives no finite one; the
            // test below drops both.
            const double length = intercept / (std::sin(theta) - slope * std::cos(theta));
            if (length > 0 && length < smallest) smallest = length;
        }
    }
    return smallest;
}

Hsluv hsluvFromRgb(double red, double green, double blue) {
    const double r = linearise(red);
    const double g = linearise(green);
    const double b = linearise(blue);

    const double x = 0.4123907992659595 * r + 0.35758433938387796 * g + 0.1804807884018343 * b;
    const double y = 0.21263900587151036 * r + 0.7151686787677559 * g + 0.07219231536073371 * b;
    const double z = 0.01933081871559185 * r + 0.11919477979462599 * g + 0.9505321522496606 * b;

    const double relativeY = y / whiteY;
    const double lightness =
        relativeY <= epsilon ? relativeY * kappa / 100 : 1.16 * std::cbrt(relativeY) - 0.16;

    const Chromaticity colour = chromaticity(x, y, z);
    const Chromaticity white = chromaticity(whiteX, whiteY, whiteZ);
    const double u = 13 * lightness * (colour.u - white.u);
    const double v = 13 * lightness * (colour.v - white.v);

    const double chroma = std::sqrt(u * u + v * v);
    double hue = 0;
    // The reference model's grey test compares v with u, not the chroma
    // with 0: any colour whose u and v are equal gets hue 0 too.
    if (std::fabs(v - u) > 0.0001 && std::fabs(u) > 0.0001) {
        // atan2 can be negative; adding 360 before fmod turns -90 into 270.
        hue = std::fmod(std::atan2(v, u) * 57.29577951308232 + 360, 360);
    }

    const double lightness100 = 100 * lightness;
    double saturation = 0;
    // Near black and white the gamut shrinks to a point, so the division is skipped and saturation
    // stays 0.
    if (lightness100 <= 99.9999999 && lightness100 >= 0.00000001) {
        // chroma is on the 0 to 1 scale and maxChroma on 0 to 100, hence the factor.
        saturation = 100 * chroma / maxChroma(lightness100, hue);
    }

    return {hue, std::clamp(saturation, 0.0, 1.0), std::clamp(lightness, 0.0, 1.0)};
}

// Hues 350 and 10 contribute 3.4, more than saturation and lightness can add together.
double hsluvDistance(const Hsluv& first, const Hsluv& second) {
    const double hue = (first.hue - second.hue) / 100;
    const double saturation = first.saturation - second.saturation;
    const double lightness = first.lightness - second.lightness;
    return std::sqrt(hue * hue + saturation * saturation + lightness * lightness);
}

}  // namespace linkreport::styling

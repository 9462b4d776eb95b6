// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string>

#include "styling/hsluv.h"
#include "styling/style.h"

namespace linkreport::styling {
namespace {

TEST(Palette, Entries) {
    const struct {
        int index;
        const char* value;
    } cases[] = {
        {0, "#000000"},   {1, "#800000"},   {2, "#008000"},   {3, "#808000"},   {4, "#000080"},
        {5, "#800080"},   {6, "#008080"},   {7, "#c0c0c0"},   {8, "#808080"},   {9, "#ff0000"},
        {10, "#00ff00"},  {11, "#ffff00"},  {12, "#0000ff"},  {13, "#ff00ff"},  {14, "#00ffff"},
        {15, "#ffffff"},  {16, "#000000"},  {17, "#00005f"},  {21, "#0000ff"},  {22, "#005f00"},
        {52, "#5f0000"},  {63, "#5f5fff"},  {107, "#87af5f"}, {196, "#ff0000"}, {231, "#ffffff"},
        {232, "#080808"}, {233, "#121212"}, {244, "#808080"}, {255, "#eeeeee"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(palette()[c.index], c.value) << c.index;
}

// The cube and the grey ramp follow from their rules for every index.
TEST(Palette, CubeAndGreys) {
    const int levels[] = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
    char expected[8];
    for (int r = 0; r < 6; ++r) {
        for (int g = 0; g < 6; ++g) {
            for (int b = 0; b < 6; ++b) {
                std::snprintf(expected, sizeof expected, "#%02x%02x%02x", levels[r], levels[g],
                              levels[b]);
                EXPECT_EQ(palette()[16 + 36 * r + 6 * g + b], expected);
            }
        }
    }
    for (int k = 0; k < 24; ++k) {
        const int grey = 8 + 10 * k;
        std::snprintf(expected, sizeof expected, "#%02x%02x%02x", grey, grey, grey);
        EXPECT_EQ(palette()[232 + k], expected);
    }
}

// "#rrggbb" as its three channels.
Hsluv hsluvOfText(const std::string& colour) {
    std::array<unsigned, 3> channels{};
    if (colour.size() != 7 || colour[0] != '#') {
        ADD_FAILURE() << "not a #rrggbb colour: " << colour;
        return hsluvFromRgb(0, 0, 0);
    }
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const char* const first = colour.data() + 1 + 2 * i;
        const auto [end, error] = std::from_chars(first, first + 2, channels[i], 16);
        EXPECT_TRUE(error == std::errc{} && end == first + 2) << colour;
    }
    return hsluvFromRgb(channels[0] / 255.0, channels[1] / 255.0, channels[2] / 255.0);
}

TEST(Hsluv, Triples) {
    const struct {
        const char* colour;
        double hue, saturation, lightness;
    } cases[] = {
        {"#5f5fff", 265.87, 1.0, 0.4930},
        {"#ff5f5f", 12.18, 1.0, 0.6189},
        {"#00d787", 144.31, 1.0, 0.7628},
        {"#ff0000", 12.18, 1.0, 0.5324},
        {"#0087ff", 253.86, 1.0, 0.5663},
        // Greys have hue 0 and no saturation; the ends of the lightness
        // scale are exact.
        {"#000000", 0, 0, 0},
        {"#ffffff", 0, 0, 1},
        {"#808080", 0, 0, 0.5359},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colour);
        const Hsluv triple = hsluvOfText(c.colour);
        EXPECT_NEAR(triple.hue, c.hue, 0.005);
        EXPECT_NEAR(triple.saturation, c.saturation, 1e-6);
        EXPECT_NEAR(triple.lightness, c.lightness, 0.00005);
    }
}

// A colour inside the gamut is neither grey nor fully saturated; if the
// gamut bound were wrong, the fully saturated colours above would still
// clamp to 1, but this one would move.
TEST(Hsluv, SaturationBelowTheGamutBound) {
    const Hsluv triple = hsluvOfText("#87af5f");
    EXPECT_NEAR(triple.hue, 111.51, 0.005);
    EXPECT_NEAR(triple.saturation, 0.6489, 0.00005);
    EXPECT_NEAR(triple.lightness, 0.6700, 0.00005);
}

// The hue is taken only when u and v differ by more than 0.0001 and u is
// not near 0; otherwise it is 0, even for a colour with plenty of chroma.
// #026d88 has u and v within 0.0001 of each other; its neighbours do not.
TEST(Hsluv, HueZeroWhereUAndVAgree) {
    const struct {
        const char* colour;
        double hue;
    } cases[] = {
        {"#026d88", 0},
        {"#04576d", 0},
        {"#006d88", 224.9161},
        {"#026d8c", 228.3904},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(hsluvOfText(c.colour).hue, c.hue, 0.00005) << c.colour;
}

// The sRGB primaries lie on the gamut bound, so at their own CIELChuv
// lightness and hue the bound is their chroma.
TEST(Hsluv, MaxChromaAtThePrimaries) {
    const struct {
        const char* name;
        double lightness, hue, chroma;
    } cases[] = {
        {"red", 53.2371, 12.1771, 179.0381},
        {"green", 87.7355, 127.7150, 135.7895},
        {"blue", 32.3009, 265.8743, 130.6898},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(maxChroma(c.lightness, c.hue), c.chroma, 0.001) << c.name;
}

TEST(ColourDistance, HueIsScaledAndNotWrapped) {
    EXPECT_NEAR(hsluvDistance({350, 0.5, 0.5}, {10, 0.5, 0.5}), 3.4, 1e-12);
    EXPECT_NEAR(hsluvDistance({0, 0.5, 0.2}, {0, 0.1, 0.5}), 0.5, 1e-12);
    EXPECT_NEAR(hsluvDistance({100, 0, 0}, {0, 0, 0}), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(colourDistance("#5f5fff", "#5f5fff"), 0);
    EXPECT_DOUBLE_EQ(colourDistance("#5f5fff", "#0000ff"), colourDistance("#0000ff", "#5f5fff"));
}

TEST(ColourDistance, TextThatIsNoColourIsInfinitelyFar) {
    for (const char* text : {"", "63", "#12345", "#zzzzzz"}) {
        EXPECT_EQ(colourDistance(text, "#000000"), std::numeric_limits<double>::infinity()) << text;
    }
}

// The report's five colours: the winner, its distance and the runner-up.
TEST(NearestBasicColour, ReportColours) {
    const struct {
        int index;
        int nearest;
        double distance;
        int runnerUp;
        double runnerUpDistance;
    } cases[] = {
        {63, 12, 0.1700, 4, 0.3632}, {203, 9, 0.0865, 1, 0.3636}, {42, 10, 0.2016, 2, 0.3433},
        {196, 9, 0.0, 1, 0.2770},    {33, 12, 0.2713, 4, 0.4528},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const std::string& colour = palette()[c.index];
        EXPECT_EQ(nearestBasicColour(c.index), c.nearest);
        EXPECT_NEAR(colourDistance(colour, palette()[c.nearest]), c.distance, 0.00005);
        EXPECT_NEAR(colourDistance(colour, palette()[c.runnerUp]), c.runnerUpDistance, 0.00005);
        for (int k = 0; k < 16; ++k) {
            if (k == c.nearest || k == c.runnerUp) continue;
            EXPECT_GT(colourDistance(colour, palette()[k]), c.runnerUpDistance) << k;
        }
    }
}

TEST(NearestBasicColour, FurtherRows) {
    const struct {
        int index;
        int nearest;
    } cases[] = {
        {16, 0},   {21, 12},  {46, 10},  {51, 14}, {59, 8},  {102, 8}, {107, 10}, {145, 7},
        {201, 13}, {226, 11}, {231, 15}, {232, 0}, {244, 8}, {250, 7}, {255, 15},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nearestBasicColour(c.index), c.nearest) << c.index;
}

// 107 is the closest call of the palette: 10 beats 2 by about 0.0002.
TEST(NearestBasicColour, ClosestCall) {
    const std::string& colour = palette()[107];
    const double margin =
        colourDistance(colour, palette()[2]) - colourDistance(colour, palette()[10]);
    EXPECT_GT(margin, 0.0001);
    EXPECT_LT(margin, 0.0003);
    EXPECT_EQ(nearestBasicColour(107), 10);
}

// The precomputed reduction agrees with the search it stands for at every
// index: the smallest distance, the lowest index on a tie.
TEST(NearestBasicColour, EveryPaletteColourMatchesTheSearch) {
    for (int index = 0; index < 256; ++index) {
        int best = 0;
        double bestDistance = std::numeric_limits<double>::max();
        for (int k = 0; k < 16; ++k) {
            const double distance = colourDistance(palette()[index], palette()[k]);
            if (distance < bestDistance) {
                best = k;
                bestDistance = distance;
            }
        }
        EXPECT_EQ(nearestBasicColour(index), best) << index;
    }
}

TEST(NearestBasicColour, OutsideThePalette) {
    EXPECT_EQ(nearestBasicColour(-1), -1);
    EXPECT_EQ(nearestBasicColour(256), -1);
}

}  // namespace
}  // namespace linkreport::styling

// SPDX-License-Identifier: MIT
#include "styling/style.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace linkreport::styling {
namespace {

// Pins down the bytes that render appends for a style, a text and a colour profile. Most tests
// walk a table of inputs and expected strings and get the actual bytes from rendered, which starts
// from an empty line; the append test calls render on a line that already holds text. The
// remaining tests cover rendersAsItself, which predicts when the text comes out unchanged, and the
// value semantics of the Style setters. The named styles and the profile list are constants shared
// by the tests, so no test depends on another having run.
constexpr ColourProfile profiles[] = {ColourProfile::TrueColour, ColourProfile::Ansi256,
                                      ColourProfile::Ansi16, ColourProfile::Plain};

const char* nameOf(ColourProfile profile) {
    switch (profile) {
        case ColourProfile::TrueColour:
            return "TrueColour";
        case ColourProfile::Ansi256:
            return "Ansi256";
        case ColourProfile::Ansi16:
            return "Ansi16";
        case ColourProfile::Plain:
            return "Plain";
    }
    // Reached only when the value is none of the four enumerators. The switch has no default
    // label, which lets a compiler warn when a new enumerator lacks a case.
    return "?";
}

// What render appends to an empty line.
std::string rendered(const Style& style, std::string_view text, ColourProfile profile) {
    std::string out;
    render(out, style, text, profile);
    return out;
}

// The report's six styles.
const Style headerStyle = Style().withBold().withForeground("63");
const Style ipStyle = Style().withForeground("203");
const Style upStyle = Style().withForeground("42");
const Style downStyle = Style().withForeground("196");
// Carries no colour, so its expected bytes are the same under the three profiles that emit
// escapes.
const Style addrStyle = Style().withFaint();
const Style infoStyle = Style().withForeground("33");

TEST(Render, ReportStylesUnderEveryProfile) {
    // A palette index stays as it is under TrueColour and Ansi256, so those two columns agree in
    // each row. Ansi16 replaces the index with a basic colour: 203 and 196 both become 91, so "ip"
    // and "down" look alike there, while 63 and 33 both become 94 and the header differs from
    // "info" only by its bold.
    const struct {
        const char* name;
        const Style& style;
        std::string_view text;
        std::string_view trueColour, ansi256, ansi16, plain;
    } cases[] = {
        {"header", headerStyle, "eth0", "\x1b[1;38;5;63meth0\x1b[0m", "\x1b[1;38;5;63meth0\x1b[0m",
         "\x1b[1;94meth0\x1b[0m", "eth0"},
        {"ip", ipStyle, "10.0.0.1/24", "\x1b[38;5;203m10.0.0.1/24\x1b[0m",
         "\x1b[38;5;203m10.0.0.1/24\x1b[0m", "\x1b[91m10.0.0.1/24\x1b[0m", "10.0.0.1/24"},
        {"up", upStyle, "UP", "\x1b[38;5;42mUP\x1b[0m", "\x1b[38;5;42mUP\x1b[0m",
         "\x1b[92mUP\x1b[0m", "UP"},
        {"down", downStyle, "DOWN", "\x1b[38;5;196mDOWN\x1b[0m", "\x1b[38;5;196mDOWN\x1b[0m",
         "\x1b[91mDOWN\x1b[0m", "DOWN"},
        {"addr", addrStyle, " 1500", "\x1b[2m 1500\x1b[0m", "\x1b[2m 1500\x1b[0m",
         "\x1b[2m 1500\x1b[0m", " 1500"},
        {"info", infoStyle, "Veth interface", "\x1b[38;5;33mVeth interface\x1b[0m",
         "\x1b[38;5;33mVeth interface\x1b[0m", "\x1b[94mVeth interface\x1b[0m", "Veth interface"},
    };
    for (const auto& c : cases) {
        // The expectations below print just the two strings, so the trace is what tells which row
        // failed. EXPECT_EQ does not stop the test, so later rows still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rendered(c.style, c.text, ColourProfile::TrueColour), c.trueColour);
        EXPECT_EQ(rendered(c.style, c.text, ColourProfile::Ansi256), c.ansi256);
        EXPECT_EQ(rendered(c.style, c.text, ColourProfile::Ansi16), c.ansi16);
        EXPECT_EQ(rendered(c.style, c.text, ColourProfile::Plain), c.plain);
    }
}

// Checks the header strings of the table above once more as numeric bytes, so the result does not
// rest on how the escapes in a string literal are read.
TEST(Render, HeaderBytes) {
    const std::string ansi256 = rendered(headerStyle, "eth0", ColourProfile::Ansi256);
    // The braces select the initializer-list constructor, one char for each value. Each constant
    // is below 0x80 and so fits a char without a narrowing error.
    const std::string expected256{0x1B, 0x5B, 0x31, 0x3B, 0x33, 0x38, 0x3B, 0x35, 0x3B, 0x36,
                                  0x33, 0x6D, 0x65, 0x74, 0x68, 0x30, 0x1B, 0x5B, 0x30, 0x6D};
    EXPECT_EQ(ansi256, expected256);
    const std::string ansi16 = rendered(headerStyle, "eth0", ColourProfile::Ansi16);
    const std::string expected16{0x1B, 0x5B, 0x31, 0x3B, 0x39, 0x34, 0x6D, 0x65,
                                 0x74, 0x68, 0x30, 0x1B, 0x5B, 0x30, 0x6D};
    EXPECT_EQ(ansi16, expected16);
}

TEST(Render, TextPreparationAndLines) {
    // The rows fix the order of the steps. Tabs become four spaces and CR LF becomes LF before
    // widths are measured; then each line is wrapped on its own and padded to the widest line,
    // with the padding outside the escapes. For "a\nbbb" the widths are 1 and 3, so two spaces
    // follow the first reset. Width counts terminal cells, not bytes: the two wide characters take
    // six bytes but four cells, so "ab" beside them gets two spaces.
    const struct {
        const char* name;
        Style style;
        std::string_view text;
        ColourProfile profile;
        std::string_view expected;
    } cases[] = {
        {"empty text is wrapped", headerStyle, "", ColourProfile::Ansi256,
         "\x1b[1;38;5;63m\x1b[0m"},
        {"empty text plain", headerStyle, "", ColourProfile::Plain, ""},
        {"leading space inside", addrStyle, " 1500", ColourProfile::Ansi256, "\x1b[2m 1500\x1b[0m"},
        {"trailing space inside", ipStyle, "x ", ColourProfile::Ansi16, "\x1b[91mx \x1b[0m"},
        {"percent copied", ipStyle, "100%d%%", ColourProfile::Ansi16, "\x1b[91m100%d%%\x1b[0m"},
        {"tab is four spaces", ipStyle, "\t", ColourProfile::Ansi16, "\x1b[91m    \x1b[0m"},
        {"tab plain", ipStyle, "a\tb", ColourProfile::Plain, "a    b"},
        {"tabs are no stops", ipStyle, "abc\t\td", ColourProfile::Plain, "abc        d"},
        {"two lines", ipStyle, "a\nbbb", ColourProfile::Ansi16,
         "\x1b[91ma\x1b[0m  \n\x1b[91mbbb\x1b[0m"},
        {"two lines plain", ipStyle, "a\nbbb", ColourProfile::Plain, "a  \nbbb"},
        {"first line widest", ipStyle, "aaa\nb\ncc", ColourProfile::Plain, "aaa\nb  \ncc "},
        {"trailing newline", ipStyle, "a\n", ColourProfile::Ansi16,
         "\x1b[91ma\x1b[0m\n\x1b[91m\x1b[0m "},
        {"lone newline", ipStyle, "\n", ColourProfile::Ansi16, "\x1b[91m\x1b[0m\n\x1b[91m\x1b[0m"},
        {"cr lf", ipStyle, "a\r\nb", ColourProfile::Ansi16, "\x1b[91ma\x1b[0m\n\x1b[91mb\x1b[0m"},
        {"cr lf plain", ipStyle, "a\r\nb", ColourProfile::Plain, "a\nb"},
        {"lone cr kept", ipStyle, "a\rb", ColourProfile::Ansi16, "\x1b[91ma\rb\x1b[0m"},
        {"cr before cr lf kept", ipStyle, "a\r\r\nb", ColourProfile::Plain, "a\r\nb"},
        {"tab then cr lf", ipStyle, "\t\r\nab", ColourProfile::Plain, "    \nab  "},
        {"wide characters pad by cells", ipStyle, "\xE6\x97\xA5\xE6\x9C\xAC\nab",
         ColourProfile::Plain, "\xE6\x97\xA5\xE6\x9C\xAC\nab  "},
        {"wide characters wrapped", ipStyle, "ab\n\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5",
         ColourProfile::Ansi16,
         "\x1b[91mab\x1b[0m    \n\x1b[91m\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\x1b[0m"},
        {"combining mark takes no cell", ipStyle, "e\xCC\x81\nab", ColourProfile::Plain,
         "e\xCC\x81 \nab"},
        {"escapes in the text take no cell", ipStyle, "\x1b[1mab\x1b[0m\nabcd",
         ColourProfile::Plain, "\x1b[1mab\x1b[0m  \nabcd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rendered(c.style, c.text, c.profile), c.expected);
    }
}

// Parameters come out as bold, faint, colour, whatever order the setters were called in. Faint,
// then bold, then "203" still gives 1;2;38;5;203.
TEST(Render, ParameterOrder) {
    // Style is held by value because the rows build their styles in place. Colour "9" gives 91
    // even under Ansi256, since indexes below 16 use the basic codes, and a colour that cannot be
    // read drops out without taking the bold with it.
    const struct {
        const char* name;
        Style style;
        ColourProfile profile;
        std::string_view expected;
    } cases[] = {
        {"bold and palette under Ansi16", Style().withBold().withForeground("63"),
         ColourProfile::Ansi16, "\x1b[1;94mx\x1b[0m"},
        {"faint set before bold", Style().withFaint().withBold().withForeground("203"),
         ColourProfile::TrueColour, "\x1b[1;2;38;5;203mx\x1b[0m"},
        {"colour set first", Style().withForeground("9").withFaint(), ColourProfile::Ansi256,
         "\x1b[2;91mx\x1b[0m"},
        {"bold and faint", Style().withBold().withFaint(), ColourProfile::Ansi16,
         "\x1b[1;2mx\x1b[0m"},
        {"bold switched off again", Style().withBold().withBold(false).withForeground("1"),
         ColourProfile::Ansi16, "\x1b[31mx\x1b[0m"},
        {"unreadable colour keeps bold", Style().withBold().withForeground("red"),
         ColourProfile::Ansi256, "\x1b[1mx\x1b[0m"},
        {"direct colour after bold", Style().withBold().withForeground("#102030"),
         ColourProfile::TrueColour, "\x1b[1;38;2;16;32;48mx\x1b[0m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rendered(c.style, "x", c.profile), c.expected);
    }
}

TEST(Render, PlainAddsNoByteForAnyStyle) {
    // The text has one line and no tab, which the unchanged result depends on: under Plain these
    // styles would still expand tabs and pad shorter lines. The "%s" shows that the text is not
    // used as a format string.
    for (const Style& style :
         {headerStyle, ipStyle, upStyle, downStyle, addrStyle, infoStyle,
          Style().withForeground("#ff0000"), Style().withForeground("7").withBold().withFaint()}) {
        EXPECT_EQ(rendered(style, "eth0 %s", ColourProfile::Plain), "eth0 %s");
    }
}

// The empty style only expands tabs: no wrap, no CR LF joining, no padding.
TEST(Render, EmptyStyle) {
    // Compare "a\nbbb" here with the same text in a coloured style under Plain, which yields "a
    // \nbbb". The expected text has no profile column because it must hold under each of them.
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"", ""}, {"eth0", "eth0"}, {"a\tb", "a    b"}, {"a\r\nb", "a\r\nb"}, {"a\nbbb", "a\nbbb"},
    };
    for (const ColourProfile profile : profiles) {
        for (const auto& c : cases) {
            SCOPED_TRACE(nameOf(profile));
            EXPECT_EQ(rendered(Style(), c.text, profile), c.expected);
        }
    }
}

// render leaves what the line held, on the one-line path and on the paths
// that prepare and pad the text.
TEST(Render, AppendsToTheLine) {
    // The mix covers the empty style, styles that wrap, and one that has a field set but adds no
    // parameter, since these take different routes through the text.
    const Style styles[] = {Style(), headerStyle, addrStyle, Style().withBold(false),
                            Style().withForeground("#abc")};
    const std::string_view texts[] = {"",           "eth0",   " 0a:5e:21:9c:00:7b", "a\tb",
                                      "a\r\nbbb\t", "a\nbbb", "\x1b[0m\r"};
    for (const ColourProfile profile : profiles) {
        SCOPED_TRACE(nameOf(profile));
        for (const Style& style : styles) {
            for (const std::string_view text : texts) {
                SCOPED_TRACE(text);
                // The held text must affect neither the padding nor the wrap. If its three cells
                // counted towards the first line of "a\nbbb", that line would be four wide and
                // "bbb" would gain a space.
                std::string out = "lo ";
                render(out, style, text, profile);
                // The expected value comes from render itself, so this proves only that appending
                // is independent of the line; the correct bytes are checked by the tables.
                EXPECT_EQ(out, "lo " + rendered(style, text, profile));
            }
        }
    }
}

// The painter leaves a part as composed exactly when this says so, and
// render takes the same shortcut; the tables above hold the bytes.
TEST(RendersAsItself, OneLineUnderPlainOrInNoStyle) {
    EXPECT_TRUE(rendersAsItself(headerStyle, "eth0", ColourProfile::Plain));
    EXPECT_TRUE(rendersAsItself(Style(), "eth0", ColourProfile::Ansi256));
    EXPECT_TRUE(rendersAsItself(Style(), "a\nbbb", ColourProfile::Ansi256));
    EXPECT_FALSE(rendersAsItself(headerStyle, "eth0", ColourProfile::Ansi256));
    // A second line rules out the shortcut even under Plain, because the shorter line has to be
    // padded. The empty style does no padding, which is why the same text passes above.
    EXPECT_FALSE(rendersAsItself(headerStyle, "a\nbbb", ColourProfile::Plain));
    // Tab expansion applies to the empty style too, so a tab changes the text.
    EXPECT_FALSE(rendersAsItself(Style(), "a\tb", ColourProfile::Plain));
}

// A style that had a field set is not the empty style, even when nothing it
// holds adds a parameter: the text is prepared and padded, but not wrapped.
TEST(Render, StyleWithNothingOnIsNotEmpty) {
    // An empty or unreadable colour text counts as a field that was set. After the tab expands,
    // "bbb" plus four spaces is seven cells wide, so "a" gets six spaces.
    for (const Style& style : {Style().withBold(false), Style().withFaint(false),
                               Style().withForeground(""), Style().withForeground("no colour")}) {
        EXPECT_FALSE(style.empty());
        for (const ColourProfile profile : profiles) {
            SCOPED_TRACE(nameOf(profile));
            EXPECT_EQ(rendered(style, "a\r\nbbb\t", profile), "a      \nbbb    ");
        }
    }
    EXPECT_TRUE(Style().empty());
}

// Parameters of a foreground colour text; "" means the text names no
// colour, so a style with only that colour leaves the text unwrapped.
TEST(Render, ColourTexts) {
    // Indexes 0 to 7 give 30 plus the index, and 8 to 15 give 90 plus the index less 8, so "12"
    // gives 94. From 16 to 255 the form is 38;5;n. Leading zeros do not count. The values 2^32 + 1
    // and 2^64 + 1 would wrap to 1 in 32-bit or 64-bit arithmetic and come out as 31, so the
    // parser has to reject overflow. For "#c0c0c0" the grey 188 at entry 250 is nearer to 192 than
    // the colour cube's 175 or 215.
    const struct {
        std::string_view colour;
        std::string_view trueColour, ansi256, ansi16;
    } cases[] = {
        {"", "", "", ""},
        {"0", "30", "30", "30"},
        {"7", "37", "37", "37"},
        {"8", "90", "90", "90"},
        {"9", "91", "91", "91"},
        {"12", "94", "94", "94"},
        {"15", "97", "97", "97"},
        {"007", "37", "37", "37"},
        {"0016", "38;5;16", "38;5;16", "30"},
        {"16", "38;5;16", "38;5;16", "30"},
        {"107", "38;5;107", "38;5;107", "92"},
        {"255", "38;5;255", "38;5;255", "97"},
        {"256", "", "", ""},
        {"1000", "", "", ""},
        {"99999999999999999999999999", "", "", ""},
        {"4294967297", "", "", ""},            // 2^32 + 1
        {"18446744073709551617", "", "", ""},  // 2^64 + 1
        {"-1", "", "", ""},
        {"+5", "", "", ""},
        {" 5", "", "", ""},
        {"5 ", "", "", ""},
        {"1.0", "", "", ""},
        {"0x10", "", "", ""},
        {"red", "", "", ""},
        {"\xD9\xA3", "", "", ""},  // ARABIC-INDIC DIGIT THREE
        // 24-bit colours: direct under TrueColour, else the nearest palette
        // entry from 16 up, or the nearest basic colour.
        {"#ff0000", "38;2;255;0;0", "38;5;196", "91"},
        {"#F00", "38;2;255;0;0", "38;5;196", "91"},
        {"#5F5fFf", "38;2;95;95;255", "38;5;63", "94"},
        {"#000", "38;2;0;0;0", "38;5;16", "30"},
        {"#ffffff", "38;2;255;255;255", "38;5;231", "97"},
        {"#0a0a0a", "38;2;10;10;10", "38;5;232", "30"},
        {"#c0c0c0", "38;2;192;192;192", "38;5;250", "37"},
        {"#", "", "", ""},
        {"#ff", "", "", ""},
        {"#ffff", "", "", ""},
        {"#fffff", "", "", ""},
        {"#fffffff", "", "", ""},
        {"#ggg", "", "", ""},
        {"# fff", "", "", ""},
        {"#-12345", "", "", ""},
        {"ff0000", "", "", ""},
    };
    // The return type is spelled out because the two branches return different types, a literal
    // and a std::string, which a lambda cannot deduce together.
    const auto wrapped = [](std::string_view parameters) -> std::string {
        if (parameters.empty()) return "x";
        return "\x1b[" + std::string(parameters) + "mx\x1b[0m";
    };
    for (const auto& c : cases) {
        // PrintToString puts the text in quotes, so the empty text and the rows with a leading or
        // trailing space can be recognised in a failure.
        SCOPED_TRACE(testing::PrintToString(c.colour));
        const Style style = Style().withForeground(c.colour);
        EXPECT_EQ(rendered(style, "x", ColourProfile::TrueColour), wrapped(c.trueColour));
        EXPECT_EQ(rendered(style, "x", ColourProfile::Ansi256), wrapped(c.ansi256));
        EXPECT_EQ(rendered(style, "x", ColourProfile::Ansi16), wrapped(c.ansi16));
        EXPECT_EQ(rendered(style, "x", ColourProfile::Plain), "x");
    }
}

TEST(Render, ShortColourDoublesEachDigit) {
    for (const ColourProfile profile : profiles) {
        SCOPED_TRACE(nameOf(profile));
        // This comparison also mixes lower and upper case. It would hold as well if both texts
        // were rejected, so the literal bytes after the loop are needed: a, b and c double to aa,
        // bb and cc, which are 170, 187 and 204.
        EXPECT_EQ(rendered(Style().withForeground("#abc"), "x", profile),
                  rendered(Style().withForeground("#AABBCC"), "x", profile));
    }
    EXPECT_EQ(rendered(Style().withForeground("#abc"), "x", ColourProfile::TrueColour),
              "\x1b[38;2;170;187;204mx\x1b[0m");
}

TEST(Style, BuildingKeepsEarlierFields) {
    const Style base = Style().withBold();
    // Each setter yields a new value that carries over the fields already set, so base can serve
    // as a starting point for several styles.
    const Style coloured = base.withForeground("63").withFaint();
    EXPECT_TRUE(coloured.bold());
    EXPECT_TRUE(coloured.faint());
    // The colour is kept as the text that was given; it is not turned into a number or escape
    // parameters here.
    EXPECT_EQ(coloured.foreground(), "63");
    // The value it was built from is unchanged.
    EXPECT_TRUE(base.bold());
    EXPECT_FALSE(base.faint());
    EXPECT_EQ(base.foreground(), "");
}

}  // namespace
}  // namespace linkreport::styling

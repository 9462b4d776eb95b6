// SPDX-License-Identifier: MIT
#include "styling/style.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/hex.h"
#include "styling/display_width.h"
#include "styling/hsluv.h"

namespace linkreport::styling {
namespace {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// What a foreground colour text names.
struct Colour {
    enum class Kind { None, Basic, Palette, Direct };
    Kind kind = Kind::None;
    // Meaningful for Basic and Palette alone; a Direct colour carries its value in `direct`.
    int index = 0;  // Basic: 0..15; Palette: 16..255
    Rgb direct;
};

// "#rrggbb", or "#rgb" with each digit doubled; case does not matter.
std::optional<Rgb> readHexColour(std::string_view text) {
    if (!text.starts_with('#')) return std::nullopt;
    const std::string_view digits = text.substr(1);
    if (digits.size() != 6 && digits.size() != 3) return std::nullopt;
    std::array<int, 6> values{};
    for (std::size_t i = 0; i < digits.size(); ++i) {
        values[i] = base::hexDigit(digits[i]);
        if (values[i] < 0) return std::nullopt;
    }
    const auto component = [&](std::size_t i) {
        if (digits.size() == 3) return static_cast<std::uint8_t>(values[i] * 17);
        return static_cast<std::uint8_t>(values[2 * i] * 16 + values[2 * i + 1]);
    };
    return Rgb{component(0), component(1), component(2)};
}

// ASCII digits only, no sign and no spaces, at most 255; leading zeros are
// fine. Reading stops as soon as the value passes 255, so long runs of
// digits cannot overflow.
std::optional<int> readColourNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // value is at most 255 before this step, so it cannot exceed 2559 here.
        value = value * 10 + (c - '0');
        if (value > 255) return std::nullopt;
    }
    return value;
}

// A leading '#' settles the form: a malformed hex text is no colour and is not tried as a number.
// Text that cannot be read, the empty one included, gives Kind::None, so a bad colour drops out of
// the output without an error.
Colour readColour(std::string_view text) {
    if (text.starts_with('#')) {
        const std::optional<Rgb> direct = readHexColour(text);
        if (!direct) return {};
        return {Colour::Kind::Direct, 0, *direct};
    }
    const std::optional<int> number = readColourNumber(text);
    if (!number) return {};
    return {*number < 16 ? Colour::Kind::Basic : Colour::Kind::Palette, *number, {}};
}

Hsluv hsluvOf(const Rgb& colour) {
    constexpr double scale = 1.0 / 255;
    return hsluvFromRgb(colour.red * scale, colour.green * scale, colour.blue * scale);
}

// Maps an index in 0..255 to its colour: 16 basic colours, a 6x6x6 cube with red as the most
// significant digit, then 24 greys. Index 208 is 192 within the cube, which splits into levels 5,
// 2 and 0, so #ff8700. The greys run from 8 at 232 to 238 at 255. The caller keeps the index in
// range.
Rgb paletteRgb(int index) {
    static constexpr std::array<Rgb, 16> basic{{
        {0x00, 0x00, 0x00},
        {0x80, 0x00, 0x00},
        {0x00, 0x80, 0x00},
        {0x80, 0x80, 0x00},
        {0x00, 0x00, 0x80},
        {0x80, 0x00, 0x80},
        {0x00, 0x80, 0x80},
        {0xc0, 0xc0, 0xc0},
        {0x80, 0x80, 0x80},
        {0xff, 0x00, 0x00},
        {0x00, 0xff, 0x00},
        {0xff, 0xff, 0x00},
        {0x00, 0x00, 0xff},
        {0xff, 0x00, 0xff},
        {0x00, 0xff, 0xff},
        {0xff, 0xff, 0xff},
    }};
    static constexpr std::array<std::uint8_t, 6> cubeLevels{0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
    if (index < 16) return basic[static_cast<std::size_t>(index)];
    if (index < 232) {
        const int cube = index - 16;
        return {cubeLevels[static_cast<std::size_t>(cube / 36)],
                cubeLevels[static_cast<std::size_t>(cube / 6 % 6)],
                cubeLevels[static_cast<std::size_t>(cube % 6)]};
    }
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {grey, grey, grey};
}

// The palette in HSLuv, worked out once: every reduction compares against
// these entries.
const std::array<Hsluv, 256>& paletteHsluv() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the table needs no lock.
    static const std::array<Hsluv, 256> table = [] {
        std::array<Hsluv, 256> entries{};
        for (int i = 0; i < 256; ++i)
            entries[static_cast<std::size_t>(i)] = hsluvOf(paletteRgb(i));
        return entries;
    }();
    return table;
}

// The palette index in first..last nearest to `colour`; on a tie the lowest
// index wins, since only a strictly smaller distance replaces the best.
int nearestPaletteIndex(const Hsluv& colour, int first, int last) {
    // Callers pass 0..15 for the basic colours or 16..255 for the rest. The range must not be
    // empty, since `first` is the answer until an entry beats it.
    const auto& entries = paletteHsluv();
    int best = first;
    double bestDistance = std::numeric_limits<double>::max();
    for (int i = first; i <= last; ++i) {
        const double distance = hsluvDistance(colour, entries[static_cast<std::size_t>(i)]);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// The SGR parameters of one style: at most "1;2;38;2;255;255;255".
class Parameters {
public:
    void add(std::string_view parameter) {
        // The separator goes before every parameter but the first, so the text never starts or
        // ends with one.
        if (size_ > 0) bytes_[size_++] = ';';
        std::copy(parameter.begin(), parameter.end(), bytes_.begin() + size_);
        size_ += parameter.size();
    }
    // Four characters are enough because the numbers passed are SGR codes or components of at most
    // 255.
    void add(int number) {
        std::array<char, 4> digits{};
        auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        add(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
    // 0..7 become 30..37 and 8..15 become the bright codes 90..97, so 9 gives 91.
    void addBasic(int k) { add(k < 8 ? 30 + k : 90 + (k - 8)); }

    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    // The longest style takes 20 bytes. Whoever adds another attribute must keep the total within
    // this array.
    std::array<char, 32> bytes_{};
    std::size_t size_ = 0;
};

// Adds the foreground parameters, reducing the colour to what the profile can show. Basic colours
// pass unchanged under every profile but Plain, while palette and 24-bit colours are replaced by
// their nearest match where needed.
void addColour(Parameters& parameters, const Colour& colour, ColourProfile profile) {
    if (profile == ColourProfile::Plain) return;
    switch (colour.kind) {
        case Colour::Kind::None:
            return;
        case Colour::Kind::Basic:
            parameters.addBasic(colour.index);
            return;
        case Colour::Kind::Palette:
            if (profile == ColourProfile::Ansi16) {
                parameters.addBasic(nearestBasicColour(colour.index));
            } else {
                parameters.add("38;5");
                parameters.add(colour.index);
            }
            return;
        case Colour::Kind::Direct:
            if (profile == ColourProfile::TrueColour) {
                parameters.add("38;2");
                parameters.add(colour.direct.red);
                parameters.add(colour.direct.green);
                parameters.add(colour.direct.blue);
            } else if (profile == ColourProfile::Ansi256) {
                parameters.add("38;5");
                // The search starts at 16 because terminals commonly let users change the first
                // sixteen colours, so their real appearance is unknown.
                parameters.add(nearestPaletteIndex(hsluvOf(colour.direct), 16, 255));
            } else {
                parameters.addBasic(nearestPaletteIndex(hsluvOf(colour.direct), 0, 15));
            }
            return;
    }
}

// Tabs become four spaces (not tab stops); with `joinCrLf`, CR LF becomes LF.
void appendPrepared(std::string& out, std::string_view text, bool joinCrLf) {
    // Only a CR directly before LF is dropped; a lone CR is kept. Tabs have to go before
    // measuring, as displayWidth counts a control character as no cells and the padding would come
    // out wrong.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\t') {
            out.append(4, ' ');
        } else if (!(joinCrLf && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += c;
        }
    }
}

// Whether `text` holds a tab or a CR, or with `lines` a line break too.
bool needsPreparing(std::string_view text, bool lines) {
    return text.find_first_of(lines ? "\t\r\n" : "\t\r") != std::string_view::npos;
}

// Visits the text between line breaks, without the breaks. Empty text is one empty line, and "a\n"
// is "a" followed by an empty line, which agrees with the lineCount that render computes.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            visit(text.substr(start));
            return;
        }
        visit(text.substr(start, end - start));
        start = end + 1;
    }
}

// Each line opens and closes its own sequence, so line breaks and padding written by render stay
// outside the styling. `sgr` is empty under Plain, and also for a style that was touched but sets
// nothing, such as withBold(false).
void appendLine(std::string& out, std::string_view line, std::string_view sgr) {
    if (sgr.empty()) {
        out += line;
        return;
    }
    out += "\x1b[";
    out += sgr;
    out += 'm';
    out += line;
    out += "\x1b[0m";
}

}  // namespace

// Passing false still marks the style as touched. It is then no longer empty, and render pads its
// multi-line text like that of any other style.
Style Style::withBold(bool on) const {
    Style style = *this;
    style.bold_ = on;
    style.touched_ = true;
    return style;
}

Style Style::withFaint(bool on) const {
    Style style = *this;
    style.faint_ = on;
    style.touched_ = true;
    return style;
}

// The text is stored unchecked; readColour interprets it at render time.
Style Style::withForeground(std::string_view colour) const {
    Style style = *this;
    style.foreground_ = colour;
    style.touched_ = true;
    return style;
}

bool rendersAsItself(const Style& style, std::string_view text, ColourProfile profile) {
    // An empty style leaves line breaks alone, so they do not matter here. Any other style pads
    // multi-line text even under Plain, so below a line break rules the shortcut out.
    if (style.empty()) return !needsPreparing(text, false);
    return profile == ColourProfile::Plain && !needsPreparing(text, true);
}

// Handles the cheap cases first: text appended as it is, then an empty style, then a single clean
// line. What remains is prepared, measured and written line by line. Bold "a\nbcd" becomes a
// wrapped "a" plus two spaces, a line break, and a wrapped "bcd". `text` must not view `out`,
// whose buffer may move as it grows.
void render(std::string& out, const Style& style, std::string_view text, ColourProfile profile) {
    if (rendersAsItself(style, text, profile)) {
        out += text;
        return;
    }
    if (style.empty()) {
        appendPrepared(out, text, false);
        return;
    }

    // Under Plain no line is wrapped, so the parameters are not needed.
    Parameters parameters;
    if (profile != ColourProfile::Plain) {
        if (style.bold()) parameters.add("1");
        if (style.faint()) parameters.add("2");
        addColour(parameters, readColour(style.foreground()), profile);
    }
    const std::string_view sgr = parameters.view();

    if (!needsPreparing(text, true)) {
        appendLine(out, text, sgr);
        return;
    }

    // `prepared` may point into `copy`, so `copy` has to live until the last line is written.
    std::string copy;
    std::string_view prepared = text;
    if (needsPreparing(text, false)) {
        appendPrepared(copy, text, true);
        prepared = copy;
    }
    const auto lineCount =
        static_cast<std::size_t>(std::count(prepared.begin(), prepared.end(), '\n')) + 1;

    // Multi-line text is padded to a block as wide as its widest line.
    std::size_t widest = 0;
    if (lineCount > 1) {
        forEachLine(prepared,
                    [&](std::string_view line) { widest = std::max(widest, displayWidth(line)); });
    }

    bool first = true;
    // The break is written before each line but the first, so none is added at the end. Text that
    // ends in a break still gets a last line made of padding: "ab\n" ends with two spaces.
    forEachLine(prepared, [&](std::string_view line) {
        if (!first) out += '\n';
        first = false;
        appendLine(out, line, sgr);
        // `widest` is the maximum over these same lines, so the subtraction cannot wrap below
        // zero. Widths are cells, not bytes, which keeps the block straight for wide characters
        // and embedded CSI sequences.
        if (lineCount > 1) out.append(widest - displayWidth(line), ' ');
    });
}

const std::array<std::string, 256>& palette() {
    static const std::array<std::string, 256> entries = [] {
        static constexpr std::string_view hex = "0123456789abcdef";
        std::array<std::string, 256> table;
        for (int i = 0; i < 256; ++i) {
            const Rgb colour = paletteRgb(i);
            std::string& entry = table[static_cast<std::size_t>(i)];
            entry = "#";
            for (const std::uint8_t component : {colour.red, colour.green, colour.blue}) {
                // High half first: 0xaf gives 'a', then 'f'.
                entry += hex[component >> 4];
                entry += hex[component & 0x0f];
            }
        }
        return table;
    }();
    return entries;
}

int nearestBasicColour(int index) {
    // This check has to precede the table lookup below. Within range, 196 is #ff0000 and gives 9,
    // the basic colour with the same value.
    if (index < 0 || index > 255) return -1;
    // Worked out once with the same search a single call would make.
    static const std::array<int, 256> nearest = [] {
        std::array<int, 256> table{};
        for (int i = 0; i < 256; ++i) {
            table[static_cast<std::size_t>(i)] =
                nearestPaletteIndex(paletteHsluv()[static_cast<std::size_t>(i)], 0, 15);
        }
        return table;
    }();
    return nearest[static_cast<std::size_t>(index)];
}

// Only the '#' forms are read here, so a palette number such as "9" counts as unreadable. Two
// unreadable texts are infinitely far apart even when they are equal.
double colourDistance(std::string_view first, std::string_view second) {
    const std::optional<Rgb> a = readHexColour(first);
    const std::optional<Rgb> b = readHexColour(second);
    if (!a || !b) return std::numeric_limits<double>::infinity();
    return hsluvDistance(hsluvOf(*a), hsluvOf(*b));
}

}  // namespace linkreport::styling

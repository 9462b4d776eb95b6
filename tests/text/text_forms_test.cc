// SPDX-License-Identifier: MIT
#include "text/text_forms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/unescape.h"

namespace linkreport::report {
namespace {

using rtnetlink::Network;

// What an append form adds to a line that already holds text, which it keeps.
template <typename Append, typename Value>
std::string appended(Append append, const Value& value) {
    const std::string kept = "kept ";
    std::string line = kept;
    append(line, value);
    EXPECT_EQ(line.substr(0, kept.size()), kept);
    return line.substr(kept.size());
}

std::string hardwareAddressText(const std::vector<std::uint8_t>& bytes) {
    return appended(appendHardwareAddressText, bytes);
}

std::string networkText(const std::optional<Network>& network) {
    return appended(appendNetworkText, network);
}

std::string escapeName(std::string_view name) {
    return appended(appendEscapedName, name);
}

struct HardwareAddressCase {
    std::vector<std::uint8_t> bytes;
    std::string text;
};

TEST(HardwareAddressText, JoinsLowerCaseHexPairsWithColons) {
    const std::vector<HardwareAddressCase> cases = {
        {{}, ""},
        {{0x0a}, "0a"},
        {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, "52:54:00:12:34:56"},
        {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, "aa:bb:cc:dd:ee:ff"},
        {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
          0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x80, 0xfe, 0xff},
         "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:80:fe:ff"},
    };
    for (const HardwareAddressCase& c : cases) {
        EXPECT_EQ(hardwareAddressText(c.bytes), c.text);
        EXPECT_EQ(c.text.size(), c.bytes.empty() ? 0 : 3 * c.bytes.size() - 1);
    }
}

struct NetworkCase {
    const char* name;
    std::optional<Network> network;
    std::string text;
};

Network ipv4(std::vector<std::uint8_t> address, std::vector<std::uint8_t> mask) {
    return Network{std::move(address), std::move(mask)};
}

TEST(NetworkText, WritesTheAddressWithItsHostBitsAndThePrefixLength) {
    const std::vector<NetworkCase> cases = {
        {"class C", ipv4({10, 0, 2, 15}, {255, 255, 255, 0}), "10.0.2.15/24"},
        {"host bits kept", ipv4({192, 168, 1, 10}, {255, 255, 255, 0}), "192.168.1.10/24"},
        {"across a byte", ipv4({172, 16, 5, 4}, {255, 240, 0, 0}), "172.16.5.4/12"},
        {"whole", ipv4({10, 9, 0, 1}, {255, 255, 255, 255}), "10.9.0.1/32"},
        {"empty mask", ipv4({0, 0, 0, 0}, {0, 0, 0, 0}), "0.0.0.0/0"},
        {"no leading zeros", ipv4({1, 20, 0, 255}, {128, 0, 0, 0}), "1.20.0.255/1"},
        {"every digit count", ipv4({255, 99, 100, 9}, {255, 255, 254, 0}), "255.99.100.9/23"},
        {"hand-made mask longer than the address",
         ipv4({255, 255, 255, 255}, std::vector<std::uint8_t>(16, 0xff)), "255.255.255.255/128"},
        {"no network", std::nullopt, "<nil>"},
        {"no mask", Network{{10, 0, 0, 1}, std::nullopt}, "<nil>"},
        {"not IPv4", ipv4(std::vector<std::uint8_t>(16, 0), std::vector<std::uint8_t>(16, 0xff)),
         "<nil>"},
    };
    for (const NetworkCase& c : cases) {
        EXPECT_EQ(networkText(c.network), c.text) << c.name;
    }
}

// An IPv6 network of eight groups with a mask of `prefix` bits.
Network ipv6(std::initializer_list<std::uint16_t> groups, unsigned prefix) {
    std::vector<std::uint8_t> address;
    for (const std::uint16_t group : groups) {
        address.push_back(static_cast<std::uint8_t>(group >> 8U));
        address.push_back(static_cast<std::uint8_t>(group & 0xFFU));
    }
    std::vector<std::uint8_t> mask(16, 0);
    for (unsigned bit = 0; bit < prefix; ++bit)
        mask[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
    return Network{std::move(address), std::move(mask)};
}

TEST(Ipv6NetworkText, WritesRfc5952FormWithThePrefixLength) {
    const std::vector<NetworkCase> cases = {
        {"global", ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2}, 64), "2001:db8::2/64"},
        {"link-local", ipv6({0xfe80, 0, 0, 0, 0x1c2d, 0x3eff, 0xfe4f, 0x5a6b}, 64),
         "fe80::1c2d:3eff:fe4f:5a6b/64"},
        {"loopback", ipv6({0, 0, 0, 0, 0, 0, 0, 1}, 128), "::1/128"},
        {"unspecified", ipv6({0, 0, 0, 0, 0, 0, 0, 0}, 0), "::/0"},
        {"trailing run", ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, 32), "2001:db8::/32"},
        {"one zero group is not shortened", ipv6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, 64),
         "2001:db8:0:1:1:1:1:1/64"},
        {"longest run wins", ipv6({0x2001, 0, 0, 1, 0, 0, 0, 1}, 64), "2001:0:0:1::1/64"},
        {"first of equal runs wins", ipv6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 64),
         "2001:db8::1:0:0:1/64"},
        {"lower case without leading zeros", ipv6({0xABCD, 0x00EF, 0x0A, 1, 2, 3, 4, 5}, 48),
         "abcd:ef:a:1:2:3:4:5/48"},
        {"no zero group", ipv6({1, 2, 3, 4, 5, 6, 7, 8}, 128), "1:2:3:4:5:6:7:8/128"},
        {"IPv4-mapped", ipv6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, 128), "::ffff:192.0.2.1/128"},
        {"not IPv4-mapped", ipv6({0, 0, 0, 0, 1, 0xffff, 0xc000, 0x0201}, 128),
         "::1:ffff:c000:201/128"},
        {"host bits kept", ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0xbeef, 1}, 48), "2001:db8::beef:1/48"},
        {"no network", std::nullopt, "<nil>"},
        {"no mask", Network{std::vector<std::uint8_t>(16, 0), std::nullopt}, "<nil>"},
        {"not IPv6", Network{{10, 0, 0, 1}, std::vector<std::uint8_t>{255, 0, 0, 0}}, "<nil>"},
    };
    for (const NetworkCase& c : cases) {
        EXPECT_EQ(appended(appendIpv6NetworkText, c.network), c.text) << c.name;
    }
}

struct EscapeCase {
    const char* name;
    std::string raw;
    std::string shown;
};

TEST(EscapeName, EscapesControlsAndBrokenUtf8ByteByByte) {
    const std::vector<EscapeCase> cases = {
        {"plain ASCII", "eth0", "eth0"},
        {"printable punctuation", "a-b_c.d@e~x", "a-b_c.d@e~x"},
        {"empty", "", ""},
        {"ESC sequence", "\x1b[31mx", "\\x1b[31mx"},
        {"BEL", "a\x07", "a\\x07"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"tab and newline", "a\tb\nc", "a\\x09b\\x0ac"},
        {"unit separator", "\x1f", "\\x1f"},
        {"DEL", "x\x7f", "x\\x7f"},
        {"C1 CSI",
         "\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},
        {"first and last C1", "\xc2\x80\xc2\x9f", R"(\xc2\x80\xc2\x9f)"},
        {"first character after C1", "\xc2\xa0", "\xc2\xa0"},
        {"e acute", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"CJK", "\xe6\xbc\xa2", "\xe6\xbc\xa2"},
        {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"byte FF", "a\xff", "a\\xff"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf", R"(\xe0\x80\xaf)"},
        {"overlong four-byte", "\xf0\x80\x80\xaf", R"(\xf0\x80\x80\xaf)"},
        {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        {"lead byte F5", "\xf5\x80\x80\x80", R"(\xf5\x80\x80\x80)"},
        {"truncated at the end", "\xe6\xbc", "\\xe6\\xbc"},
        {"truncated before ASCII",
         "\xe6\xbc"
         "a",
         "\\xe6\\xbca"},
        {"truncated before a valid character", "\xe6\xbc\xc3\xa9", "\\xe6\\xbc\xc3\xa9"},
        {"stray continuation",
         "a\x80"
         "b",
         "a\\x80b"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escapeName(c.raw), c.shown) << c.name;
        EXPECT_EQ(testing::unescapeName(c.shown), c.raw) << c.name;
    }
}

// Each character that reorders or breaks a terminal line comes out as the
// \xHH of each of its bytes, wherever it stands; its neighbours in Unicode
// stay as they are. The raw names hold bidirectional controls on purpose.
// NOLINTBEGIN(misc-misleading-bidirectional)
TEST(EscapeName, EscapesCharactersThatReorderOrBreakTheLine) {
    const std::vector<EscapeCase> cases = {
        {"U+061C arabic letter mark", "a\xd8\x9c", R"(a\xd8\x9c)"},
        {"U+200E left-to-right mark",
         "\xe2\x80\x8e"
         "b",
         R"(\xe2\x80\x8eb)"},
        {"U+200F right-to-left mark",
         "a\xe2\x80\x8f"
         "b",
         R"(a\xe2\x80\x8fb)"},
        {"U+202A left-to-right embedding", "a\xe2\x80\xaa", R"(a\xe2\x80\xaa)"},
        {"U+202B right-to-left embedding", "a\xe2\x80\xab", R"(a\xe2\x80\xab)"},
        {"U+202C pop directional formatting", "a\xe2\x80\xac", R"(a\xe2\x80\xac)"},
        {"U+202D left-to-right override", "a\xe2\x80\xad", R"(a\xe2\x80\xad)"},
        {"U+202E right-to-left override", "a\xe2\x80\xae", R"(a\xe2\x80\xae)"},
        {"U+2066 left-to-right isolate", "a\xe2\x81\xa6", R"(a\xe2\x81\xa6)"},
        {"U+2067 right-to-left isolate", "a\xe2\x81\xa7", R"(a\xe2\x81\xa7)"},
        {"U+2068 first strong isolate", "a\xe2\x81\xa8", R"(a\xe2\x81\xa8)"},
        {"U+2069 pop directional isolate", "a\xe2\x81\xa9", R"(a\xe2\x81\xa9)"},
        {"U+2028 line separator", "a\xe2\x80\xa8", R"(a\xe2\x80\xa8)"},
        {"U+2029 paragraph separator", "a\xe2\x80\xa9", R"(a\xe2\x80\xa9)"},
        {"U+061B arabic semicolon stays", "a\xd8\x9b", "a\xd8\x9b"},
        {"U+061D stays", "a\xd8\x9d", "a\xd8\x9d"},
        {"U+200D zero width joiner stays", "a\xe2\x80\x8d", "a\xe2\x80\x8d"},
        {"U+2010 hyphen stays", "a\xe2\x80\x90", "a\xe2\x80\x90"},
        {"U+2027 hyphenation point stays", "a\xe2\x80\xa7", "a\xe2\x80\xa7"},
        {"U+202F narrow no-break space stays", "a\xe2\x80\xaf", "a\xe2\x80\xaf"},
        {"U+2065 stays", "a\xe2\x81\xa5", "a\xe2\x81\xa5"},
        {"U+206A stays", "a\xe2\x81\xaa", "a\xe2\x81\xaa"},
        {"mixed with kept, control and broken bytes",
         "\xe2\x80\xae"
         "ab\xe2\x81\xa6\xc3\xa9\x1b\xe2\x80\x8d\xe2\x80",
         R"(\xe2\x80\xaeab\xe2\x81\xa6)"
         "\xc3\xa9"
         R"(\x1b)"
         "\xe2\x80\x8d"
         R"(\xe2\x80)"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escapeName(c.raw), c.shown) << c.name;
        EXPECT_EQ(testing::unescapeName(c.shown), c.raw) << c.name;
    }
}
// NOLINTEND(misc-misleading-bidirectional)

// The backslash, the characters a terminal shows as nothing, and a
// combining mark with nothing kept to sit on: each byte as \xHH, and
// their neighbours in Unicode kept.
TEST(EscapeName, EscapesTheBackslashAndInvisibleCharacters) {
    const std::vector<EscapeCase> cases = {
        {"backslash", "a\\b", R"(a\x5cb)"},
        {"backslash alone", "\\", R"(\x5c)"},
        {"two backslashes", "\\\\", R"(\x5c\x5c)"},
        {"an escape's text", R"(a\x1b)", R"(a\x5cx1b)"},
        {"ill-formed byte after a backslash", "\\\xff", R"(\x5c\xff)"},
        {"sequence cut short by a backslash", "\xe2\x80\\", R"(\xe2\x80\x5c)"},
        {"U+00AD soft hyphen inside",
         "ab\xc2\xad"
         "cd",
         R"(ab\xc2\xadcd)"},
        {"U+00AD soft hyphen first",
         "\xc2\xad"
         "a",
         R"(\xc2\xada)"},
        {"U+115F hangul choseong filler", "a\xe1\x85\x9f", R"(a\xe1\x85\x9f)"},
        {"U+1160 hangul jungseong filler", "a\xe1\x85\xa0", R"(a\xe1\x85\xa0)"},
        {"U+3164 hangul filler", "a\xe3\x85\xa4", R"(a\xe3\x85\xa4)"},
        {"U+FFA0 halfwidth hangul filler", "a\xef\xbe\xa0", R"(a\xef\xbe\xa0)"},
        {"U+200B zero width space", "eth0\xe2\x80\x8b", R"(eth0\xe2\x80\x8b)"},
        {"U+2060 word joiner", "a\xe2\x81\xa0", R"(a\xe2\x81\xa0)"},
        {"U+2061 function application", "a\xe2\x81\xa1", R"(a\xe2\x81\xa1)"},
        {"U+2062 invisible times", "a\xe2\x81\xa2", R"(a\xe2\x81\xa2)"},
        {"U+2063 invisible separator", "a\xe2\x81\xa3", R"(a\xe2\x81\xa3)"},
        {"U+2064 invisible plus", "a\xe2\x81\xa4", R"(a\xe2\x81\xa4)"},
        {"U+FEFF byte order mark",
         "\xef\xbb\xbf"
         "a",
         R"(\xef\xbb\xbfa)"},
        {"U+00AC stays", "a\xc2\xac", "a\xc2\xac"},
        {"U+00AE stays", "a\xc2\xae", "a\xc2\xae"},
        {"U+115E stays", "a\xe1\x85\x9e", "a\xe1\x85\x9e"},
        {"U+1161 stays", "a\xe1\x85\xa1", "a\xe1\x85\xa1"},
        {"U+3163 stays", "a\xe3\x85\xa3", "a\xe3\x85\xa3"},
        {"U+3165 stays", "a\xe3\x85\xa5", "a\xe3\x85\xa5"},
        {"U+FF9F stays", "a\xef\xbe\x9f", "a\xef\xbe\x9f"},
        {"U+FFA1 stays", "a\xef\xbe\xa1", "a\xef\xbe\xa1"},
        {"U+200A stays", "a\xe2\x80\x8a", "a\xe2\x80\x8a"},
        {"U+200C stays", "a\xe2\x80\x8c", "a\xe2\x80\x8c"},
        {"U+205F stays", "a\xe2\x81\x9f", "a\xe2\x81\x9f"},
        {"U+FEFE stays", "a\xef\xbb\xbe", "a\xef\xbb\xbe"},
        {"mark first",
         "\xcc\x81"
         "e",
         R"(\xcc\x81e)"},
        {"mark after a letter stays", "e\xcc\x81", "e\xcc\x81"},
        {"marks after a letter stay", "e\xcc\x81\xcc\xa7", "e\xcc\x81\xcc\xa7"},
        {"two marks first",
         "\xcc\x81\xcc\xa7"
         "e",
         R"(\xcc\x81\xcc\xa7e)"},
        {"mark after an escape", "a\x1b\xcc\x81", R"(a\x1b\xcc\x81)"},
        {"mark after a backslash", "\\\xcc\x81", R"(\x5c\xcc\x81)"},
        {"mark after an ill-formed byte", "\xff\xcc\x81", R"(\xff\xcc\x81)"},
        {"mark after a kept invisible neighbour", "a\xe2\x80\x8d\xcc\x81", "a\xe2\x80\x8d\xcc\x81"},
        {"U+02FF first stays", "\xcb\xbf", "\xcb\xbf"},
        {"U+0300 first", "\xcc\x80", R"(\xcc\x80)"},
        {"U+036F first", "\xcd\xaf", R"(\xcd\xaf)"},
        {"U+0370 first stays", "\xcd\xb0", "\xcd\xb0"},
        {"U+0903 spacing mark first", "\xe0\xa4\x83", R"(\xe0\xa4\x83)"},
        {"U+20DD enclosing mark first", "\xe2\x83\x9d", R"(\xe2\x83\x9d)"},
        {"U+E01EF last mark first", "\xf3\xa0\x87\xaf", R"(\xf3\xa0\x87\xaf)"},
        {"U+E01F0 first stays", "\xf3\xa0\x87\xb0", "\xf3\xa0\x87\xb0"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escapeName(c.raw), c.shown) << c.name;
        EXPECT_EQ(testing::unescapeName(c.shown), c.raw) << c.name;
    }
    // The text of an escape and the byte it stands for never print alike.
    EXPECT_NE(escapeName(R"(a\x1b)"), escapeName("a\x1b"));
}

// A header's names: the name escape, and the four characters that delimit
// its paths and processes, so that no name can add a path or a process.
TEST(EscapeName, HeaderNamesAlsoEscapeTheirDelimiters) {
    const std::vector<EscapeCase> cases = {
        {"plain", "sleep", "sleep"},
        {"a forged process", "x), pid 1 (init", R"(x\x29\x2c pid 1 \x28init)"},
        {"a forged count", "n: no processes", R"(n\x3a no processes)"},
        {"a forged path", "/x, /run/netns/p", R"(/x\x2c /run/netns/p)"},
        {"space and slash kept", "/tmp/a b", "/tmp/a b"},
        {"newline", "/a\nb", R"(/a\x0ab)"},
        {"backslash", R"(a\x29)", R"(a\x5cx29)"},
        {"mark first", "\xcc\x81(", R"(\xcc\x81\x28)"},
        {"mark after a delimiter", "a(\xcc\x81", R"(a\x28\xcc\x81)"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(appended(appendEscapedHeaderName, c.raw), c.shown) << c.name;
        EXPECT_EQ(testing::unescapeName(c.shown), c.raw) << c.name;
    }
}

}  // namespace
}  // namespace linkreport::report

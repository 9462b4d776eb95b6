// SPDX-License-Identifier: MIT
#include "rtnetlink/attributes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/message_builder.h"
#include "support/printers.h"

namespace linkreport::rtnetlink {
namespace {

namespace fake = linkreport::testing;
using fake::Bytes;

// The length field counts the four header bytes and the value but not the padding: five value
// bytes give a length of 9 inside a 12-byte encoding. Both header fields are expected low byte
// first.
TEST(EncodeAttributeTest, PadsTheValueToFourBytes) {
    EXPECT_EQ(encodeAttribute(29, Bytes{1, 0, 0, 0}), (Bytes{8, 0, 29, 0, 1, 0, 0, 0}));
    EXPECT_EQ(encodeAttribute(29, Bytes{1, 2, 3, 4, 5}),
              (Bytes{9, 0, 29, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
    // An empty value leaves a bare header of length 4. The type keeps its top bit, so 0x8012 is
    // written as 0x12, 0x80.
    EXPECT_EQ(encodeAttribute(0x8012, Bytes{}), (Bytes{4, 0, 0x12, 0x80}));
}

TEST(EncodeAttributeTest, RoundTripsThroughTheWalk) {
    // Sizes 0 to 9 meet each remainder modulo 4 at least twice, so both padded and unpadded values
    // are walked.
    for (std::size_t size = 0; size <= 9; ++size) {
        const Bytes value(size, 0xAB);
        const Bytes encoded = encodeAttribute(7, value);
        ASSERT_EQ(encoded.size() % 4, 0U) << size;
        const AttributeList list = parseAttributes(encoded);
        // These assertions stop the test before attributes[0] is read from a list that may be
        // empty.
        ASSERT_FALSE(list.error) << size;
        ASSERT_EQ(list.attributes.size(), 1U) << size;
        EXPECT_EQ(Bytes(list.attributes[0].value.begin(), list.attributes[0].value.end()), value);
    }
}

// Holds its own copy of a value, so that whole lists can be compared with == and printed when they
// differ.
struct Walked {
    std::uint16_t type;
    Bytes value;
    friend bool operator==(const Walked&, const Walked&) = default;
};

void PrintTo(const Walked& walked, std::ostream* out) {
    *out << "type " << walked.type << ' ';
    printBytes(walked.value, out);
}

struct WalkCase {
    std::string name;
    Bytes bytes;
    std::vector<Walked> attributes;
    // Holds std::nullopt where the walk is expected to succeed.
    MaybeError error;
};

// Test listings name the case, not its bytes.
void PrintTo(const WalkCase& row, std::ostream* out) {
    *out << row.name;
}

class ParseAttributesTest : public ::testing::TestWithParam<WalkCase> {};

// Attributes and error are both compared in failing rows too. LengthTwo has a well-formed
// attribute in front and still expects an empty list, so a failed walk must hand over nothing.
TEST_P(ParseAttributesTest, SplitsTheRun) {
    const WalkCase& row = GetParam();
    const AttributeList list = parseAttributes(row.bytes);
    std::vector<Walked> walked;
    for (const auto& attribute : list.attributes) {
        walked.push_back({attribute.type, Bytes(attribute.value.begin(), attribute.value.end())});
    }
    EXPECT_EQ(walked, row.attributes);
    EXPECT_EQ(list.error, row.error);
}

Bytes join(std::initializer_list<Bytes> parts) {
    return fake::datagram(parts);
}

// Three value bytes make a length of 7, padded to 8. What follows in a joined run therefore starts
// on a four-byte boundary.
const Bytes first = fake::encodeAttribute({3, {'l', 'o', 0}});
const Bytes second = fake::encodeAttribute({4, {0xDC, 0x05, 0, 0}});

// Fewer than four bytes left over end the walk without an error. A whole header whose length is
// below 4, or beyond the bytes left (9 declared, 8 present), is EINVAL. The last attribute may
// lack its padding: length 5 with five bytes left is accepted, although the aligned step of 8
// passes the end.
INSTANTIATE_TEST_SUITE_P(
    Runs, ParseAttributesTest,
    ::testing::Values(
        WalkCase{"Empty", {}, {}, std::nullopt},
        WalkCase{"TwoInOrder",
                 join({first, second}),
                 {{3, {'l', 'o', 0}}, {4, {0xDC, 5, 0, 0}}},
                 std::nullopt},
        WalkCase{"OneStrayByte", join({first, {0xEE}}), {{3, {'l', 'o', 0}}}, std::nullopt},
        WalkCase{"ThreeStrayBytes",
                 join({first, {0xEE, 0xEE, 0xEE}}),
                 {{3, {'l', 'o', 0}}},
                 std::nullopt},
        WalkCase{"LengthTwo", join({first, {2, 0, 4, 0}}), {}, systemError(EINVAL)},
        WalkCase{"LengthZero", {0, 0, 4, 0}, {}, systemError(EINVAL)},
        WalkCase{
            "LengthPastTheEnd", join({first, {9, 0, 4, 0, 1, 2, 3, 4}}), {}, systemError(EINVAL)},
        // A walk that stepped by the unaligned length would read "l" as a
        // length here.
        WalkCase{"FiveByteLengthSkipsItsPadding",
                 join({{5, 0, 1, 0, 'x', 0, 0, 0}, second}),
                 {{1, {'x'}}, {4, {0xDC, 5, 0, 0}}},
                 std::nullopt},
        WalkCase{"LastWithoutItsAlignmentBytes", {5, 0, 1, 0, 'x'}, {{1, {'x'}}}, std::nullopt},
        WalkCase{"DuplicatesKept",
                 join({second, second}),
                 {{4, {0xDC, 5, 0, 0}}, {4, {0xDC, 5, 0, 0}}},
                 std::nullopt},
        WalkCase{
            "NestedFlagKept", fake::encodeAttribute({0x8012, {}}), {{0x8012, {}}}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
#include "rtnetlink/address_dump.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "support/fake_kernel.h"
#include "support/printers.h"

namespace linkreport::rtnetlink {
namespace {

namespace fake = linkreport::testing;
using fake::Addressing;
using fake::Bytes;
using fake::cString;
using fake::ipv4;
using fake::ipv6;
using fake::MessageBuilder;
using fake::u32Value;

using fake::payload;

Bytes mapped(Bytes address) {
    Bytes out(10, 0);
    out.insert(out.end(), {0xFF, 0xFF});
    out.insert(out.end(), address.begin(), address.end());
    return out;
}

// Sets bits from the most significant end of each byte: with 4 bytes and 12 bits, bits 0 to 7 fill
// the first byte and bits 8 to 11 give 0x80 + 0x40 + 0x20 + 0x10 = 0xF0, which is 255.240.0.0. The
// caller must keep bits within 8 * size, as the index is not checked.
Bytes maskOf(std::size_t size, unsigned bits) {
    Bytes mask(size, 0);
    for (unsigned bit = 0; bit < bits; ++bit)
        mask[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    return mask;
}

Network network(Bytes address, std::optional<Bytes> mask) {
    return Network{address, mask};
}

struct ParseCase {
    std::string name;
    Bytes payload;
    std::variant<AddressRecord, QueryError> expected;
};

void PrintTo(const ParseCase& row, std::ostream* out) {
    *out << row.name;
}

class ParseAddressTest : public ::testing::TestWithParam<ParseCase> {};

// Rows where no mask can be built, with a prefix of 33 on four bytes or an address of five or
// three bytes, still yield a network, just without a mask. Rows with a header or value that is too
// short yield EINVAL and no record.
TEST_P(ParseAddressTest, ChoosesTheNetwork) {
    EXPECT_EQ(parseAddress(GetParam().payload), GetParam().expected);
}

constexpr fake::AddressHeader inet(std::uint8_t prefixLength) {
    return {.family = AF_INET, .prefixLength = prefixLength, .index = 2};
}

AddressRecord inetRecord(std::optional<Network> main) {
    return AddressRecord{.network = main, .linkIndex = 2, .family = AF_INET};
}

// Builds the 16 bytes of an ifa_cacheinfo, four 32-bit fields with the preferred and valid
// lifetimes first. The last two are fixed, since no expected record depends on them.
Bytes cacheInfo(std::uint32_t preferred, std::uint32_t valid) {
    Bytes out = u32Value(preferred);
    for (std::uint32_t field : {valid, 11U, 12U}) {
        const Bytes more = u32Value(field);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

const std::vector<ParseCase> parseCases = {
    {"OrdinaryAddress",
     payload(inet(24), {{IFA_ADDRESS, ipv4(192, 168, 1, 10)}, {IFA_LOCAL, ipv4(192, 168, 1, 10)}}),
     inetRecord(network(ipv4(192, 168, 1, 10), ipv4(255, 255, 255, 0)))},
    {"PointToPointPeer",
     payload(inet(32), {{IFA_LOCAL, ipv4(10, 0, 0, 1)}, {IFA_ADDRESS, ipv4(10, 0, 0, 2)}}),
     inetRecord(network(ipv4(10, 0, 0, 1), ipv4(255, 255, 255, 255)))},
    {"PeerNetwork",
     payload(inet(16), {{IFA_LOCAL, ipv4(10, 0, 0, 1)}, {IFA_ADDRESS, ipv4(10, 1, 0, 0)}}),
     inetRecord(network(ipv4(10, 0, 0, 1), ipv4(255, 255, 255, 255)))},
    {"OnlyAddress", payload(inet(12), {{IFA_ADDRESS, ipv4(172, 16, 5, 4)}}),
     inetRecord(network(ipv4(172, 16, 5, 4), ipv4(255, 240, 0, 0)))},
    {"OnlyLocalHasAFullMaskAndNoPeer", payload(inet(8), {{IFA_LOCAL, ipv4(10, 0, 0, 1)}}),
     inetRecord(network(ipv4(10, 0, 0, 1), ipv4(255, 255, 255, 255)))},
    {"PrefixZero", payload(inet(0), {{IFA_ADDRESS, ipv4(10, 0, 0, 1)}}),
     inetRecord(network(ipv4(10, 0, 0, 1), ipv4(0, 0, 0, 0)))},
    {"PrefixBeyondTheBitsGivesNoMask", payload(inet(33), {{IFA_ADDRESS, ipv4(10, 0, 0, 1)}}),
     inetRecord(network(ipv4(10, 0, 0, 1), std::nullopt))},
    {"OddLengthAddressHasNoMask", payload(inet(8), {{IFA_ADDRESS, {1, 2, 3, 4, 5}}}),
     inetRecord(network({1, 2, 3, 4, 5}, std::nullopt))},
    {"OddLengthLocalHasNoMask", payload(inet(8), {{IFA_LOCAL, {1, 2, 3}}}),
     inetRecord(network({1, 2, 3}, std::nullopt))},
    {"NoAddressGivesNoNetwork", payload(inet(24), {{IFA_LABEL, cString("eth0")}}),
     AddressRecord{.linkIndex = 2, .family = AF_INET}},
    {"MappedAddressEqualsItsLocal",
     payload(inet(120), {{IFA_LOCAL, ipv4(10, 0, 0, 1)}, {IFA_ADDRESS, mapped(ipv4(10, 0, 0, 1))}}),
     inetRecord(network(mapped(ipv4(10, 0, 0, 1)), maskOf(16, 120)))},
    {"MappedLocalEqualsItsAddress",
     payload(inet(24), {{IFA_LOCAL, mapped(ipv4(10, 0, 0, 1))}, {IFA_ADDRESS, ipv4(10, 0, 0, 1)}}),
     inetRecord(network(ipv4(10, 0, 0, 1), ipv4(255, 255, 255, 0)))},
    {"MappingNeedsItsFFBytes",
     payload(inet(24),
             {{IFA_LOCAL, ipv4(10, 0, 0, 1)}, {IFA_ADDRESS, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}}}),
     inetRecord(network(ipv4(10, 0, 0, 1), ipv4(255, 255, 255, 255)))},
    {"EqualAddressesOutsideIPv4StayApart",
     payload({.family = AF_INET6, .prefixLength = 64, .index = 2},
             {{IFA_LOCAL, mapped(ipv4(1, 2, 3, 4))}, {IFA_ADDRESS, mapped(ipv4(1, 2, 3, 4))}}),
     AddressRecord{.network = network(mapped(ipv4(1, 2, 3, 4)), maskOf(16, 128)),
                   .linkIndex = 2,
                   .family = AF_INET6}},
    {"LaterAddressReplaces",
     payload(inet(24), {{IFA_ADDRESS, ipv4(10, 0, 0, 1)}, {IFA_ADDRESS, ipv4(10, 0, 0, 9)}}),
     inetRecord(network(ipv4(10, 0, 0, 9), ipv4(255, 255, 255, 0)))},
    {"ScopeAndFlagsKeptOtherAttributesIgnored",
     payload({.family = AF_INET, .prefixLength = 8, .flags = 0x20, .scope = 254, .index = 0xFFFFFFFF},
             {{IFA_LABEL, cString("lo")},
              {IFA_BROADCAST, ipv4(10, 255, 255, 255)},
              {IFA_CACHEINFO, cacheInfo(0xFFFFFFFF, 300)},
              {IFA_FLAGS, u32Value(0x280)},
              {IFA_MULTICAST, ipv4(224, 0, 0, 1)}}),
     AddressRecord{.linkIndex = 0xFFFFFFFF, .family = AF_INET, .scope = 254, .flags = 0x280}},
    {"FlagsFromTheHeaderWithoutIfaFlags",
     payload({.family = AF_INET6, .prefixLength = 64, .flags = IFA_F_TENTATIVE, .scope = 253, .index = 2},
             {{IFA_ADDRESS, ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1})}}),
     AddressRecord{.network = network(ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), maskOf(16, 64)),
                   .linkIndex = 2,
                   .family = AF_INET6,
                   .scope = 253,
                   .flags = IFA_F_TENTATIVE}},
    {"IfaFlagsOutweighTheHeader",
     payload({.family = AF_INET6, .prefixLength = 64, .flags = IFA_F_TENTATIVE, .index = 2},
             {{IFA_ADDRESS, ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2})},
              {IFA_FLAGS, u32Value(IFA_F_DADFAILED | IFA_F_TENTATIVE | IFA_F_STABLE_PRIVACY)}}),
     AddressRecord{.network = network(ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2}), maskOf(16, 64)),
                   .linkIndex = 2,
                   .family = AF_INET6,
                   .flags = IFA_F_DADFAILED | IFA_F_TENTATIVE | IFA_F_STABLE_PRIVACY}},
    {"EmptyLabelValue", payload(inet(8), {{IFA_LABEL, {}}}), inetRecord(std::nullopt)},
    {"ShortCacheInfoFails", payload(inet(8), {{IFA_CACHEINFO, Bytes(15, 0)}}),
     systemError(EINVAL)},
    {"ShortFlagsFails", payload(inet(8), {{IFA_FLAGS, Bytes(3, 0)}}), systemError(EINVAL)},
    {"HeaderCutShortFails", Bytes(7, 0), systemError(EINVAL)},
    {"MalformedAttributeFails",
     [] {
         Bytes bytes = payload(inet(24), {{IFA_ADDRESS, ipv4(10, 0, 0, 1)}});
         bytes.insert(bytes.end(), {8, 0, IFA_LOCAL, 0, 10});
         return bytes;
     }(),
     systemError(EINVAL)},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseAddressTest, ::testing::ValuesIn(parseCases),
                         [](const auto& info) { return info.param.name; });

// ---- The query, on the scripted kernel.

// An ordinary IPv4 address 10.0.<link>.<host>/24 on `link`.
Bytes address(Addressing to, std::uint32_t link, std::uint8_t host, std::uint8_t family = AF_INET,
              std::uint16_t flags = NLM_F_MULTI) {
    // The link number is cut to one byte for the address while .index keeps all 32 bits: link
    // 0xFFFFFFFF gets 10.0.255.host and index 0xFFFFFFFF.
    const Bytes bytes = ipv4(10, 0, static_cast<std::uint8_t>(link), host);
    return fake::addressMessage(
        to, {.index = link, .family = family, .prefixLength = 24, .local = bytes, .address = bytes},
        flags);
}

AddressRecord record(std::uint32_t link, std::uint8_t host) {
    return AddressRecord{.network = network(ipv4(10, 0, static_cast<std::uint8_t>(link), host),
                                            ipv4(255, 255, 255, 0)),
                         .linkIndex = link,
                         .family = AF_INET};
}

// The attribute claims a length of 2, less than the 4 bytes of its own header, so the reply cannot
// be read as an address.
Bytes malformed(Addressing to, std::uint32_t link) {
    return MessageBuilder(RTM_NEWADDR, NLM_F_MULTI, to)
        .payload(fake::AddressHeader{.index = link})
        .payload(Bytes{2, 0, IFA_ADDRESS, 0})
        .finish();
}

class ListAddressesTest : public ::testing::Test {
protected:
    // Scripts one exchange, runs the query and checks that it left no socket open and no fault.
    // The script must come before the query, which is answered from it. Each call adds its own
    // exchange, so a test may call this several times in a loop.
    AddressList list(std::int64_t link, int family, fake::ReplyBuilder reply) {
        kernel.scriptExchange().reply(std::move(reply));
        AddressList addresses = listAddresses(LinkRecord{.index = link}, family, kernel);
        EXPECT_TRUE(kernel.allClosed());
        EXPECT_TRUE(kernel.faults().empty());
        return addresses;
    }

    fake::FakeKernel kernel;
};

// Mixes in a second link and a second family so that each filter has something to drop: for link 1
// and AF_INET the first and fourth messages remain.
Bytes mixedDump(Addressing to) {
    return fake::datagram({address(to, 1, 1), address(to, 2, 1), address(to, 1, 2, AF_INET6),
                           address(to, 1, 3), fake::doneMessage(to)});
}

TEST_F(ListAddressesTest, KeepsTheLinksRecordsOfTheFamilyInOrder) {
    const AddressList addresses = list(1, AF_INET, mixedDump);
    EXPECT_EQ(addresses.addresses, (std::vector{record(1, 1), record(1, 3)}));
    EXPECT_FALSE(addresses.error);
}

TEST_F(ListAddressesTest, FamilyZeroKeepsEveryFamily) {
    const AddressList addresses = list(1, 0, mixedDump);
    // Outside IPv4 an equal IFA_ADDRESS does not lend IFA_LOCAL its prefix.
    const AddressRecord inet6{.network = network(ipv4(10, 0, 1, 2), ipv4(255, 255, 255, 255)),
                              .linkIndex = 1,
                              .family = AF_INET6};
    EXPECT_EQ(addresses.addresses, (std::vector{record(1, 1), inet6, record(1, 3)}));
}

TEST_F(ListAddressesTest, LinkWithoutAddressesGetsNone) {
    const AddressList addresses = list(3, AF_INET, mixedDump);
    EXPECT_TRUE(addresses.addresses.empty());
    EXPECT_FALSE(addresses.error);
}

// -1 and 0xFFFFFFFF share their low 32 bits. The reply's unsigned index widens to 4294967295 in 64
// bits and does not match; a comparison in 32 bits would.
TEST_F(ListAddressesTest, IndexIsComparedWidened) {
    const AddressList addresses = list(-1, AF_INET, [](Addressing to) {
        return fake::datagram({address(to, 0xFFFFFFFF, 1), fake::doneMessage(to)});
    });
    EXPECT_TRUE(addresses.addresses.empty());
}

TEST_F(ListAddressesTest, MalformedReplyOfAnotherLinkKeepsWhatCameBefore) {
    const AddressList addresses = list(1, AF_INET, [](Addressing to) {
        return fake::datagram({address(to, 1, 1), address(to, 2, 1), address(to, 1, 2),
                               malformed(to, 9), address(to, 1, 3), fake::doneMessage(to)});
    });
    EXPECT_EQ(addresses.addresses, (std::vector{record(1, 1), record(1, 2)}));
    EXPECT_EQ(addresses.error, systemError(EINVAL));
}

// Replies that are not kept are still checked: each way parseAddress fails
// a reply fails the query when the reply belongs to another link or to
// another family, with the records kept before it.
TEST_F(ListAddressesTest, EveryUnreadableReplyOfAnotherLinkOrFamilyFails) {
    const auto message = [](Addressing to, const fake::AddressHeader& header, const Bytes& tail) {
        return MessageBuilder(RTM_NEWADDR, NLM_F_MULTI, to).payload(header).payload(tail).finish();
    };
    const fake::AddressHeader otherLink{.index = 9};
    // This one is on the link asked for and differs in family alone, so it exercises the other
    // filter.
    const fake::AddressHeader otherFamily{.family = AF_INET6, .index = 1};
    const struct {
        const char* name;
        std::function<Bytes(Addressing)> unreadable;
    } cases[] = {
        {"LengthBelowFour", [&](Addressing to) { return malformed(to, 9); }},
        {"LengthPastTheEnd",
         [&](Addressing to) {
             return message(to, otherLink, Bytes{12, 0, IFA_LABEL, 0, 'e', 't', 'h', 0});
         }},
        {"ShortCacheInfo",
         [&](Addressing to) {
             return message(to, otherLink, fake::encodeAttribute({IFA_CACHEINFO, Bytes(12, 0)}));
         }},
        {"ShortFlags",
         [&](Addressing to) {
             return message(to, otherLink, fake::encodeAttribute({IFA_FLAGS, Bytes(2, 0)}));
         }},
        {"ShortFlagsOfAnotherFamily",
         [&](Addressing to) {
             return message(to, otherFamily, fake::encodeAttribute({IFA_FLAGS, Bytes(2, 0)}));
         }},
        {"MalformedBehindGoodAttributes",
         [&](Addressing to) {
             // The attributes in front are readable, so the check has to go on to the last one,
             // whose length of 3 is below the 4-byte header.
             Bytes tail = fake::encodeAttributes(
                 {{IFA_ADDRESS, ipv4(10, 0, 9, 1)}, {IFA_LABEL, cString("eth9")}});
             tail.insert(tail.end(), {3, 0, IFA_LOCAL, 0});
             return message(to, otherLink, tail);
         }},
        {"HeaderCutShort",
         [&](Addressing to) {
             return MessageBuilder(RTM_NEWADDR, NLM_F_MULTI, to).payload(Bytes(7, 0)).finish();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad reply stands between two good ones of link 1, so the result shows both that
        // earlier records stay and that later ones are dropped. The good reply of link 2 in front
        // shows that another link's reply is no error in itself.
        const AddressList addresses = list(1, AF_INET, [&](Addressing to) {
            return fake::datagram({address(to, 1, 1), address(to, 2, 1), c.unreadable(to),
                                   address(to, 1, 2), fake::doneMessage(to)});
        });
        EXPECT_EQ(addresses.addresses, (std::vector{record(1, 1)}));
        EXPECT_EQ(addresses.error, systemError(EINVAL));
    }
}

// An IPv4 reply as the kernel sends one: 10.0.<link>.1/24 with its
// broadcast address, label, flags and lifetimes. Its payload holds the
// ifaddrmsg and then, at these offsets, IFA_ADDRESS, IFA_LOCAL and
// IFA_BROADCAST (8 bytes each), IFA_LABEL "ethN" (9 bytes, 12 with its
// padding), IFA_FLAGS (8) and IFA_CACHEINFO (20): 72 bytes in all.
namespace fullReply {
// The offsets add up from the 8-byte ifaddrmsg: 8 + 8 + 8 = 24 here, then 24 + 8 = 32, 32 + 12 =
// 44, 44 + 8 = 52 and 52 + 20 = 72. They hold just as long as make() adds its attributes in this
// order.
constexpr std::size_t broadcastAt = 24;
constexpr std::size_t labelAt = 32;
constexpr std::size_t flagsAt = 44;
constexpr std::size_t cacheInfoAt = 52;
constexpr std::size_t end = 72;

// link % 10 keeps the label at one digit, so replies of different links have the same length and
// attribute headers and differ in values alone.
Bytes make(Addressing to, std::uint32_t link) {
    const auto third = static_cast<std::uint8_t>(link);
    return MessageBuilder(RTM_NEWADDR, NLM_F_MULTI, to)
        .payload(fake::AddressHeader{.family = AF_INET, .prefixLength = 24, .index = link})
        .attribute(IFA_ADDRESS, ipv4(10, 0, third, 1))
        .attribute(IFA_LOCAL, ipv4(10, 0, third, 1))
        .attribute(IFA_BROADCAST, ipv4(10, 0, third, 255))
        .attribute(IFA_LABEL, cString("eth" + std::to_string(link % 10)))
        .attribute(IFA_FLAGS, u32Value(IFA_F_PERMANENT))
        .attribute(IFA_CACHEINFO, cacheInfo(0xFFFFFFFF, 0xFFFFFFFF))
        .finish();
}
}  // namespace fullReply

// The two bytes at `at` of a message's payload set to `value`.
Bytes withPayloadU16(Bytes message, std::size_t at, std::uint16_t value) {
    // 16 is the size of the nlmsghdr in front of the payload. The low byte goes first, the
    // little-endian order that the hand-written attributes in these tests also use.
    message[16 + at] = static_cast<std::uint8_t>(value & 0xFF);
    message[16 + at + 1] = static_cast<std::uint8_t>(value >> 8);
    return message;
}

// A reply of another link as long as the good replies before it, with
// nearly the same attribute headers, is still checked on its own: each
// such reply fails the query, and one that differs from them in its values
// alone does not.
TEST_F(ListAddressesTest, ReplyShapedLikeTheGoodOnesIsCheckedItself) {
    using namespace fullReply;
    // The lengths are measured against the 72-byte payload: the label at 32 with length 61 would
    // end at 93, and the last attribute at 52 with 21 would end at 73. The short values stay
    // inside the payload: after the 4-byte header, 6 leaves 2 bytes of flags and 19 leaves 15 of
    // cache info. Writing at broadcastAt + 2 changes the type and not the length, so a 4-byte
    // address is read as cache info.
    const struct {
        const char* name;
        std::function<Bytes(Bytes)> change;
        bool fails;
    } cases[] = {
        {"FirstLengthBelowFour", [](Bytes m) { return withPayloadU16(m, 8, 2); }, true},
        {"LabelRunsPastTheEnd", [](Bytes m) { return withPayloadU16(m, labelAt, 61); }, true},
        {"LastRunsPastTheEnd", [](Bytes m) { return withPayloadU16(m, cacheInfoAt, 21); }, true},
        {"ShortFlags", [](Bytes m) { return withPayloadU16(m, flagsAt, 6); }, true},
        {"ShortCacheInfo", [](Bytes m) { return withPayloadU16(m, cacheInfoAt, 19); }, true},
        {"BroadcastTurnedShortCacheInfo",
         [](Bytes m) { return withPayloadU16(m, broadcastAt + 2, IFA_CACHEINFO); }, true},
        {"OtherValues",
         [](Bytes m) {
             // labelAt + 4 skips the attribute header to the first letter of eth4, and end - 1 is
             // the last byte of the cache info, so lengths and types stay as they were.
             m[16 + labelAt + 4] = 'x';
             m[16 + end - 1] = 0x7F;
             return m;
         },
         false},
    };
    // Returns a reply builder that holds change by value, as it runs after this call has returned.
    // The changed reply of link 4 comes after three good ones of the same shape, and before a
    // second reply of link 1 that must go missing when the change fails the query.
    const auto dump = [](std::function<Bytes(Bytes)> change) {
        return [change](Addressing to) {
            return fake::datagram({fullReply::make(to, 1), fullReply::make(to, 2),
                                   fullReply::make(to, 3), change(fullReply::make(to, 4)),
                                   fullReply::make(to, 1), fake::doneMessage(to)});
        };
    };
    // If make() gave another size, the offsets would hit the wrong bytes and the cases would test
    // something else, so the test stops here. The unchanged dump then serves as the baseline.
    ASSERT_EQ(fullReply::make({}, 4).size(), 16 + end);
    const AddressList clean = list(1, AF_INET, dump([](Bytes m) { return m; }));
    ASSERT_EQ(clean.addresses.size(), 2U);
    ASSERT_FALSE(clean.error);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AddressList addresses = list(1, AF_INET, dump(c.change));
        if (c.fails) {
            EXPECT_EQ(addresses.addresses, (std::vector{clean.addresses[0]}));
            EXPECT_EQ(addresses.error, systemError(EINVAL));
        } else {
            EXPECT_EQ(addresses.addresses, clean.addresses);
            EXPECT_FALSE(addresses.error);
        }
    }
}

TEST_F(ListAddressesTest, InterruptedDumpKeepsTheRecords) {
    const AddressList addresses = list(1, AF_INET, [](Addressing to) {
        return fake::datagram({address(to, 1, 1, AF_INET, NLM_F_MULTI | NLM_F_DUMP_INTR),
                               address(to, 1, 2), fake::doneMessage(to)});
    });
    EXPECT_EQ(addresses.addresses, (std::vector{record(1, 1), record(1, 2)}));
    EXPECT_EQ(addresses.error, interruptedDumpError());
}

// Just one error can come back. The flag arrives first, yet the malformed reply's EINVAL is what
// the caller gets, and the records end at that reply.
TEST_F(ListAddressesTest, MalformedReplyReplacesTheInterruption) {
    const AddressList addresses = list(1, AF_INET, [](Addressing to) {
        return fake::datagram({address(to, 1, 1, AF_INET, NLM_F_MULTI | NLM_F_DUMP_INTR),
                               malformed(to, 1), address(to, 1, 2), fake::doneMessage(to)});
    });
    EXPECT_EQ(addresses.addresses, (std::vector{record(1, 1)}));
    EXPECT_EQ(addresses.error, systemError(EINVAL));
}

TEST_F(ListAddressesTest, ExchangeFailureComesBackWithNoRecords) {
    const AddressList addresses = list(1, AF_INET, [](Addressing to) {
        return fake::datagram({address(to, 1, 1), fake::errorMessage(to, -EBUSY)});
    });
    EXPECT_TRUE(addresses.addresses.empty());
    EXPECT_EQ(addresses.error, systemError(EBUSY));
}

// The kernel's error still counts after the malformed reply, so a bad reply must not end the
// exchange early. Of the two errors EBUSY wins, and record(1, 1), which EINVAL alone would have
// kept, is dropped.
TEST_F(ListAddressesTest, ExchangeFailureOutweighsAMalformedReply) {
    const AddressList addresses = list(1, AF_INET, [](Addressing to) {
        return fake::datagram({address(to, 1, 1), malformed(to, 9), address(to, 1, 2),
                               fake::errorMessage(to, -EBUSY)});
    });
    EXPECT_TRUE(addresses.addresses.empty());
    EXPECT_EQ(addresses.error, systemError(EBUSY));
}

// The addresses of link 2 fill one datagram of over 64 KiB, which the first
// run of the exchange loses, so the dump starts over and brings the first
// address of link 1 again.
TEST_F(ListAddressesTest, DumpThatStartsOverGivesEachRecordOnce) {
    // Each message has at least 16 + 8 + 8 + 8 = 40 bytes, two headers and two address attributes,
    // so 2000 of them come to 80,000 or more. Host numbers repeat after 256, which does not matter
    // as link 2 is filtered out.
    const auto longDatagram = [](Addressing to) {
        Bytes messages;
        for (int i = 0; i < 2000; ++i) {
            const Bytes message = address(to, 2, static_cast<std::uint8_t>(i % 256));
            messages.insert(messages.end(), message.begin(), message.end());
        }
        return fake::datagram({messages, address(to, 1, 2), fake::doneMessage(to)});
    };
    // If the datagram were smaller, the dump might not start over and the test would show nothing.
    ASSERT_GT(longDatagram({}).size(), 65536U);
    // Both runs are scripted alike, the small datagram first. Were records of the lost run carried
    // over, record(1, 1) would appear twice in the result.
    for (int run = 0; run < 2; ++run) {
        kernel.scriptExchange()
            .reply([](Addressing to) { return address(to, 1, 1); })
            .reply(longDatagram);
    }
    const AddressList addresses = listAddresses(LinkRecord{.index = 1}, AF_INET, kernel);
    EXPECT_EQ(addresses.addresses, (std::vector{record(1, 1), record(1, 2)}));
    EXPECT_FALSE(addresses.error);
    EXPECT_EQ(kernel.exchanges().size(), 2U);
    EXPECT_TRUE(kernel.allClosed());
}

// ---- The namespace-wide dump, grouped by link.

class ListAddressesByLinkTest : public ::testing::Test {
protected:
    // Expects one exchange whatever the number of links, which is what sets the grouped query
    // apart from one listAddresses() call per link. The count covers the whole test, so a test can
    // call this once.
    AddressesByLink group(const std::vector<LinkRecord>& links, int family,
                          fake::ReplyBuilder reply) {
        kernel.scriptExchange().reply(std::move(reply));
        AddressesByLink grouped = listAddressesByLink(links, family, kernel);
        EXPECT_EQ(kernel.exchanges().size(), 1U);
        EXPECT_TRUE(kernel.allClosed());
        EXPECT_TRUE(kernel.faults().empty());
        return grouped;
    }

    fake::FakeKernel kernel;
};

std::vector<LinkRecord> linksWithIndexes(std::initializer_list<std::int64_t> indexes) {
    std::vector<LinkRecord> links;
    for (const std::int64_t index : indexes)
        links.push_back(LinkRecord{.index = index});
    return links;
}

// Replies of links 1, 2 and 3 interleaved, one for no listed link (9), and
// one of another family; the dump spans two datagrams.
fake::ReplyBuilder interleaved() {
    return [](Addressing to) {
        return fake::datagram({address(to, 2, 1), address(to, 1, 1), address(to, 9, 1),
                               address(to, 2, 2), address(to, 1, 2, AF_INET6), address(to, 1, 3),
                               address(to, 3, 1), fake::doneMessage(to)});
    };
}

// The result has one list per requested link, by position and not by index: link 4 is third and
// gets an empty list, link 3 is fourth. The size is asserted first because the lines below index
// into the vector.
TEST_F(ListAddressesByLinkTest, EachLinkGetsItsRecordsInDumpOrder) {
    const AddressesByLink grouped = group(linksWithIndexes({1, 2, 4, 3}), AF_INET, interleaved());
    EXPECT_FALSE(grouped.error);
    ASSERT_EQ(grouped.addresses.size(), 4U);
    EXPECT_EQ(grouped.addresses[0], (std::vector{record(1, 1), record(1, 3)}));
    EXPECT_EQ(grouped.addresses[1], (std::vector{record(2, 1), record(2, 2)}));
    EXPECT_TRUE(grouped.addresses[2].empty());
    EXPECT_EQ(grouped.addresses[3], (std::vector{record(3, 1)}));
}

// Matching cannot stop at the first link with an index: the link at position 2 must get the same
// records as the one at 0.
TEST_F(ListAddressesByLinkTest, LinksSharingAnIndexEachGetTheRecords) {
    const AddressesByLink grouped = group(linksWithIndexes({2, 1, 2}), AF_INET, interleaved());
    ASSERT_EQ(grouped.addresses.size(), 3U);
    EXPECT_EQ(grouped.addresses[0], (std::vector{record(2, 1), record(2, 2)}));
    EXPECT_EQ(grouped.addresses[2], grouped.addresses[0]);
}

// group() checks that the exchange took place, so an empty link list must not be answered without
// asking the kernel.
TEST_F(ListAddressesByLinkTest, NoLinksStillMakesTheDump) {
    const AddressesByLink grouped = group({}, AF_INET, interleaved());
    EXPECT_TRUE(grouped.addresses.empty());
    EXPECT_FALSE(grouped.error);
}

TEST(ListInetAddressesByLinkTest, OneUnspecifiedDumpKeepsIpv4AndIpv6) {
    fake::FakeKernel kernel;
    const Bytes global = ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
    kernel.scriptExchange().reply([&](Addressing to) {
        return fake::datagram(
            {address(to, 1, 1),
             fake::addressMessage(
                 to, {.index = 1, .family = AF_INET6, .prefixLength = 64, .address = global}),
             // AF_PHONET: no IP family, whatever it holds.
             address(to, 1, 2, 35), address(to, 2, 1), fake::doneMessage(to)});
    });
    AddressesByLink grouped;
    {
        ExchangeSession session(NETLINK_ROUTE, kernel);
        grouped = listInetAddressesByLink(linksWithIndexes({1, 2}), session);
    }
    EXPECT_FALSE(grouped.error);
    ASSERT_EQ(grouped.addresses.size(), 2U);
    const AddressRecord inet6{
        .network = network(global, maskOf(16, 64)), .linkIndex = 1, .family = AF_INET6};
    EXPECT_EQ(grouped.addresses[0], (std::vector{record(1, 1), inet6}));
    EXPECT_EQ(grouped.addresses[1], (std::vector{record(2, 1)}));
    ASSERT_EQ(kernel.exchanges().size(), 1U);
    const std::vector<Bytes>& sent = kernel.exchanges()[0].sent;
    ASSERT_EQ(sent.size(), 1U);
    ASSERT_EQ(sent[0].size(), 24U);
    EXPECT_EQ(sent[0][16], AF_UNSPEC);
    EXPECT_TRUE(kernel.allClosed());
}

// Whatever the dump, every link's share is what its own listAddresses
// would have made of the same dump: records and failure alike.
struct SameAsPerLinkCase {
    std::string name;
    int family;
    fake::ReplyBuilder reply;
};

void PrintTo(const SameAsPerLinkCase& row, std::ostream* out) {
    *out << row.name;
}

class ListAddressesByLinkSameAsPerLinkTest : public ::testing::TestWithParam<SameAsPerLinkCase> {};

TEST_P(ListAddressesByLinkSameAsPerLinkTest, EveryLinkGetsWhatItsOwnDumpWouldGive) {
    const std::vector<LinkRecord> links = linksWithIndexes({1, 2, 3, 4, -1});
    fake::FakeKernel kernel;
    // The bound is inclusive because there are links.size() + 1 exchanges: one for the grouped
    // query and one for each of the five links, all answered by the same builder.
    for (std::size_t i = 0; i <= links.size(); ++i)
        kernel.scriptExchange().reply(GetParam().reply);
    const AddressesByLink grouped = listAddressesByLink(links, GetParam().family, kernel);
    ASSERT_EQ(grouped.addresses.size(), links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        const AddressList own = listAddresses(links[i], GetParam().family, kernel);
        EXPECT_EQ(grouped.error, own.error) << "link " << links[i].index;
        // Records are compared where the query succeeded; after a failure the two have to agree on
        // the error alone.
        if (!own.error) {
            EXPECT_EQ(grouped.addresses[i], own.addresses) << "link " << links[i].index;
        }
    }
    EXPECT_TRUE(kernel.allClosed());
}

// The failing rows put the trouble in different places: a reply of link 9, which is not listed, a
// reply of a listed link, an interruption flag on the second reply, and an error message that ends
// the exchange. In each, all five links must see the same error, even those whose own replies were
// fine.
const SameAsPerLinkCase sameAsPerLinkCases[] = {
    {"Ordinary", AF_INET, interleaved()},
    {"EveryFamily", 0, interleaved()},
    {"WidenedIndex", AF_INET,
     [](Addressing to) {
         return fake::datagram(
             {address(to, 0xFFFFFFFF, 1), address(to, 4, 1), fake::doneMessage(to)});
     }},
    {"MalformedReplyOfAnUnlistedLink", AF_INET,
     [](Addressing to) {
         return fake::datagram(
             {address(to, 1, 1), malformed(to, 9), address(to, 2, 1), fake::doneMessage(to)});
     }},
    {"MalformedReplyOfAListedLink", AF_INET,
     [](Addressing to) {
         return fake::datagram(
             {address(to, 1, 1), malformed(to, 2), address(to, 3, 1), fake::doneMessage(to)});
     }},
    {"Interrupted", AF_INET,
     [](Addressing to) {
         return fake::datagram({address(to, 1, 1),
                                address(to, 3, 1, AF_INET, NLM_F_MULTI | NLM_F_DUMP_INTR),
                                fake::doneMessage(to)});
     }},
    {"ExchangeFailure", AF_INET,
     [](Addressing to) {
         return fake::datagram({address(to, 1, 1), fake::errorMessage(to, -EBUSY)});
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, ListAddressesByLinkSameAsPerLinkTest,
                         ::testing::ValuesIn(sameAsPerLinkCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace linkreport::rtnetlink

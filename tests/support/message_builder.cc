// SPDX-License-Identifier: MIT
#include "support/message_builder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace linkreport::testing {
namespace {

// Builds netlink-style messages from the bottom up. The put helpers append integers in host byte
// order, the encode functions turn headers and attributes into byte runs, and MessageBuilder
// collects those runs in one payload until finish() puts the 16-byte message header in front. The
// one-call helpers such as linkMessage drive a MessageBuilder in that same order, family header
// first and attributes after it. payloadOf and sequenceOf go the other way and read fields back
// out of finished bytes.
void put16(Bytes& out, std::uint16_t value) {
    std::uint8_t raw[2];
    std::memcpy(raw, &value, sizeof raw);
    out.insert(out.end(), raw, raw + sizeof raw);
}

void put32(Bytes& out, std::uint32_t value) {
    std::uint8_t raw[4];
    std::memcpy(raw, &value, sizeof raw);
    out.insert(out.end(), raw, raw + sizeof raw);
}

// Pads by the total size of `out`, not by the size of the last item added. Callers therefore
// encode each item in a buffer of its own, which starts at offset 0.
void padTo4(Bytes& out) {
    while (out.size() % 4 != 0)
        out.push_back(0);
}

}  // namespace

Bytes cString(std::string_view text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

Bytes textBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::uint32_t sequenceOf(std::span<const std::uint8_t> message) {
    std::uint32_t sequence = 0;
    // The sequence number follows the 4-byte length and the 2-byte type and flags, hence offset 8.
    // The copy goes through memcpy because the span may start at an unaligned address.
    if (message.size() >= 16) std::memcpy(&sequence, message.data() + 8, sizeof sequence);
    return sequence;
}

Bytes u32Value(std::uint32_t value) {
    Bytes out;
    put32(out, value);
    return out;
}

Bytes ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Bytes{a, b, c, d};
}

Bytes encode(const LinkHeader& header) {
    Bytes out;
    out.push_back(header.family);
    // The unused byte between family and type. Without it type would sit at an odd offset and the
    // header would come to 15 bytes instead of 16.
    out.push_back(0);
    put16(out, header.type);
    put32(out, static_cast<std::uint32_t>(header.index));
    put32(out, header.flags);
    put32(out, header.change);
    return out;
}

Bytes encode(const AddressHeader& header) {
    Bytes out{header.family, header.prefixLength, header.flags, header.scope};
    put32(out, header.index);
    return out;
}

Bytes encodeAttribute(const Attribute& attribute) {
    Bytes out;
    // The length counts the 4-byte attribute header and the value but not the padding. For "eth0"
    // with its NUL that is 4 + 5 = 9, while the encoded attribute takes 12 bytes. The field has 16
    // bits, so a value can be at most 65531 bytes long.
    put16(out, static_cast<std::uint16_t>(4 + attribute.value.size()));
    put16(out, attribute.type);
    out.insert(out.end(), attribute.value.begin(), attribute.value.end());
    padTo4(out);
    return out;
}

Bytes encodeAttributes(std::initializer_list<Attribute> attributes) {
    Bytes out;
    for (const Attribute& attribute : attributes) {
        Bytes one = encodeAttribute(attribute);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

namespace {

// `header` is taken by value and extended in place. Both family headers are a multiple of 4 long
// (16 and 8 bytes), so the first attribute starts aligned with no padding in between.
Bytes followedBy(Bytes header, std::initializer_list<Attribute> attributes) {
    const Bytes run = encodeAttributes(attributes);
    header.insert(header.end(), run.begin(), run.end());
    return header;
}

}  // namespace

Bytes payload(const LinkHeader& header, std::initializer_list<Attribute> attributes) {
    return followedBy(encode(header), attributes);
}

Bytes payload(const AddressHeader& header, std::initializer_list<Attribute> attributes) {
    return followedBy(encode(header), attributes);
}

Bytes payloadOf(const Bytes& message) {
    std::uint32_t length = 0;
    if (message.size() < 16) return {};
    std::memcpy(&length, message.data(), sizeof length);
    // Clamps the declared length to between 16 and the bytes present, so a false length cannot
    // move the range outside the message. In a 24-byte message, a length of 21 yields 5 payload
    // bytes and drops 3 of padding, a length of 0 yields none, and a length of 100 yields all 8.
    const std::size_t end =
        std::min<std::size_t>(std::max<std::uint32_t>(length, 16), message.size());
    return Bytes(message.begin() + 16, message.begin() + static_cast<std::ptrdiff_t>(end));
}

MessageBuilder::MessageBuilder(std::uint16_t type, std::uint16_t flags, Addressing addressing)
    : MessageBuilder(type, flags, addressing.sequence, addressing.portId) {}

MessageBuilder::MessageBuilder(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence,
                               std::uint32_t portId)
    : type_(type), flags_(flags), sequence_(sequence), portId_(portId) {}

MessageBuilder& MessageBuilder::payload(std::span<const std::uint8_t> bytes) {
    payload_.insert(payload_.end(), bytes.begin(), bytes.end());
    return *this;
}

MessageBuilder& MessageBuilder::payload(const LinkHeader& header) {
    return payload(encode(header));
}

MessageBuilder& MessageBuilder::payload(const AddressHeader& header) {
    return payload(encode(header));
}

MessageBuilder& MessageBuilder::attribute(std::uint16_t type, std::span<const std::uint8_t> value) {
    // The attribute is padded by its own length only, so it starts aligned only if the payload
    // before it is a multiple of 4. Raw bytes of another length added earlier shift every
    // attribute after them.
    return payload(encodeAttribute({type, Bytes(value.begin(), value.end())}));
}

MessageBuilder& MessageBuilder::nested(std::uint16_t type, std::initializer_list<Attribute> inner) {
    // Each inner attribute arrives already padded, and that padding counts in the outer length. A
    // single inner "veth" with its NUL takes 12 bytes, so the outer attribute declares 16.
    return attribute(type, encodeAttributes(inner));
}

MessageBuilder& MessageBuilder::declaredLength(std::uint32_t length) {
    declaredLength_ = length;
    return *this;
}

Bytes MessageBuilder::finish() const {
    Bytes out;
    // The length is taken before the final padding: a 5-byte payload declares 21 in a 24-byte
    // result. A declared length changes this field alone, and the bytes that follow stay the same.
    put32(out, declaredLength_.value_or(static_cast<std::uint32_t>(16 + payload_.size())));
    put16(out, type_);
    put16(out, flags_);
    put32(out, sequence_);
    put32(out, portId_);
    out.insert(out.end(), payload_.begin(), payload_.end());
    padTo4(out);
    return out;
}

Bytes datagram(std::initializer_list<Bytes> messages) {
    Bytes out;
    for (const Bytes& message : messages)
        out.insert(out.end(), message.begin(), message.end());
    return out;
}

Bytes ipv6(std::initializer_list<std::uint16_t> groups) {
    Bytes out;
    for (const std::uint16_t group : groups) {
        out.push_back(static_cast<std::uint8_t>(group >> 8U));
        out.push_back(static_cast<std::uint8_t>(group & 0xFFU));
    }
    return out;
}

Bytes linkMessage(Addressing to, const LinkFields& link, std::uint16_t flags) {
    // Kernel attribute numbers, spelled out so the fixtures do not lean on
    // the headers the product reads its constants from.
    constexpr std::uint16_t address = 1;
    constexpr std::uint16_t name = 3;
    constexpr std::uint16_t mtu = 4;
    constexpr std::uint16_t parent = 5;
    constexpr std::uint16_t master = 10;
    constexpr std::uint16_t linkInfo = 18;
    constexpr std::uint16_t infoKind = 1;
    constexpr std::uint16_t linkNetnsId = 37;
    constexpr std::uint16_t operState = 16;
    constexpr std::uint16_t infoData = 2;
    constexpr std::uint16_t vlanId = 1;        // IFLA_VLAN_ID
    constexpr std::uint16_t vxlanId = 1;       // IFLA_VXLAN_ID
    constexpr std::uint16_t vxlanGroup = 2;    // IFLA_VXLAN_GROUP
    constexpr std::uint16_t vxlanLink = 3;     // IFLA_VXLAN_LINK
    constexpr std::uint16_t vxlanLocal = 4;    // IFLA_VXLAN_LOCAL
    constexpr std::uint16_t vxlanGroup6 = 16;  // IFLA_VXLAN_GROUP6
    constexpr std::uint16_t vxlanLocal6 = 17;  // IFLA_VXLAN_LOCAL6
    MessageBuilder message(16 /* RTM_NEWLINK */, flags, to);
    message.payload(LinkHeader{.index = link.index, .flags = link.flags});
    if (link.address) message.attribute(address, *link.address);
    if (link.name) message.attribute(name, cString(*link.name));
    if (link.mtu) message.attribute(mtu, u32Value(*link.mtu));
    if (link.operState) message.attribute(operState, Bytes{*link.operState});
    if (link.parent) message.attribute(parent, u32Value(*link.parent));
    if (link.master) message.attribute(master, u32Value(*link.master));
    if (link.netnsId) {
        message.attribute(linkNetnsId, u32Value(static_cast<std::uint32_t>(*link.netnsId)));
    }
    Bytes data;
    const auto addData = [&data](std::uint16_t type, Bytes value) {
        const Bytes encoded = encodeAttribute({type, std::move(value)});
        data.insert(data.end(), encoded.begin(), encoded.end());
    };
    if (link.vlanId) {
        addData(vlanId, {static_cast<std::uint8_t>(*link.vlanId & 0xFFU),
                         static_cast<std::uint8_t>(*link.vlanId >> 8U)});
    }
    if (link.vni) addData(vxlanId, u32Value(*link.vni));
    if (link.vxlanGroup)
        addData(link.vxlanGroup->size() == 16 ? vxlanGroup6 : vxlanGroup, *link.vxlanGroup);
    if (link.vxlanLink) addData(vxlanLink, u32Value(*link.vxlanLink));
    if (link.vxlanLocal)
        addData(link.vxlanLocal->size() == 16 ? vxlanLocal6 : vxlanLocal, *link.vxlanLocal);
    if (link.kind && data.empty()) message.nested(linkInfo, {{infoKind, cString(*link.kind)}});
    if (link.kind && !data.empty()) {
        message.nested(linkInfo, {{infoKind, cString(*link.kind)}, {infoData, data}});
    }
    return message.finish();
}

Bytes addressMessage(Addressing to, const AddressFields& fields, std::uint16_t flags) {
    constexpr std::uint16_t address = 1;
    constexpr std::uint16_t local = 2;
    constexpr std::uint16_t label = 3;
    constexpr std::uint16_t addressFlags = 8;
    MessageBuilder message(20 /* RTM_NEWADDR */, flags, to);
    message.payload(AddressHeader{.family = fields.family,
                                  .prefixLength = fields.prefixLength,
                                  .scope = fields.scope,
                                  .index = fields.index});
    if (fields.address) message.attribute(address, *fields.address);
    if (fields.local) message.attribute(local, *fields.local);
    if (fields.label) message.attribute(label, cString(*fields.label));
    if (fields.flags) message.attribute(addressFlags, u32Value(*fields.flags));
    return message.finish();
}

Bytes nsidMessage(Addressing to, std::optional<std::int32_t> nsid, std::uint16_t flags) {
    constexpr std::uint16_t newNsid = 88;       // RTM_NEWNSID
    constexpr std::uint16_t nsidAttribute = 1;  // NETNSA_NSID
    MessageBuilder message(newNsid, flags, to);
    // Four bytes rather than one keep the attribute after them aligned, at offset 20 of the
    // message.
    message.payload(Bytes{0, 0, 0, 0});
    // With no nsid the message ends after 20 bytes. With one, even -1, it is 28 bytes long.
    if (nsid) message.attribute(nsidAttribute, u32Value(static_cast<std::uint32_t>(*nsid)));
    return message.finish();
}

Bytes doneMessage(Addressing to, std::optional<std::int32_t> code, std::uint16_t flags) {
    MessageBuilder message(NLMSG_DONE, flags, to);
    // A code of 0 still adds four payload bytes, which differs from passing no code.
    if (code) message.payload(u32Value(static_cast<std::uint32_t>(*code)));
    return message.finish();
}

// The result is 36 bytes: header, code and quoted header. The quoted header repeats only the
// sequence number of the request. Its type and port id are 0 whatever was asked.
Bytes errorMessage(Addressing to, std::int32_t code) {
    MessageBuilder message(NLMSG_ERROR, 0, to);
    message.payload(u32Value(static_cast<std::uint32_t>(code)));
    // The header of the request being answered, as the kernel echoes it.
    message.payload(MessageBuilder(0, NLM_F_REQUEST | NLM_F_DUMP, to.sequence, 0).finish());
    return message.finish();
}

}  // namespace linkreport::testing

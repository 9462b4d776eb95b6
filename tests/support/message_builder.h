// SPDX-License-Identifier: MIT
// Fake kernel replies that read like prose.
//
// A message is started with its header fields, given a payload and
// attributes, and finished into its aligned wire form; datagram() joins
// finished messages into the bytes of one receive:
//
//     const Addressing to{.sequence = 7, .portId = 4001};
//     auto reply = datagram({
//         MessageBuilder(RTM_NEWLINK, NLM_F_MULTI, to)
//             .payload(LinkHeader{.index = 2, .flags = IFF_UP})
//             .attribute(IFLA_IFNAME, cString("eth0"))
//             .nested(IFLA_LINKINFO, {{IFLA_INFO_KIND, cString("veth")}})
//             .finish(),
//         doneMessage(to),
//     });
//
// The common replies have one-call helpers (linkMessage, addressMessage,
// doneMessage, errorMessage); payload() builds a bare payload for the
// parsers. support/printers.h makes GoogleTest print the query records. Everything here is encoded
// independently of the code under test, so a fault in the product's encoder cannot hide itself by
// agreeing with the fixtures. All multi-byte fields are written in host byte order, as the kernel
// writes them.
#pragma once

#include <sys/socket.h>

#include <linux/netlink.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace linkreport::testing {

using Bytes = std::vector<std::uint8_t>;

// The two header fields a reply must carry for an exchange to accept it:
// the request's sequence number and the socket's own port id.
struct Addressing {
    std::uint32_t sequence = 0;
    std::uint32_t portId = 0;
};

// The text's bytes followed by one NUL, as the kernel sends names.
Bytes cString(std::string_view text);
// The text's bytes with nothing added.
Bytes textBytes(std::string_view text);
// A 32-bit value in host byte order.
Bytes u32Value(std::uint32_t value);
// The sequence number in the header of the message at the start of
// `message`; 0 when it is shorter than a header.
std::uint32_t sequenceOf(std::span<const std::uint8_t> message);
// The four bytes of the IPv4 address a.b.c.d.
Bytes ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// The 16-byte ifinfomsg.
struct LinkHeader {
    std::uint8_t family = 0;
    std::uint16_t type = 0;
    std::int32_t index = 0;
    std::uint32_t flags = 0;
    std::uint32_t change = 0;
};
Bytes encode(const LinkHeader& header);

// The 8-byte ifaddrmsg.
struct AddressHeader {
    std::uint8_t family = AF_INET;
    std::uint8_t prefixLength = 0;
    std::uint8_t flags = 0;
    std::uint8_t scope = 0;
    std::uint32_t index = 0;
};
Bytes encode(const AddressHeader& header);

// One attribute before encoding.
struct Attribute {
    std::uint16_t type = 0;
    Bytes value{};
};

// The wire form of one attribute with its alignment bytes; the run of
// several, one after the other.
Bytes encodeAttribute(const Attribute& attribute);
Bytes encodeAttributes(std::initializer_list<Attribute> attributes);

// A message payload for the parsers: the family header followed by the
// encoded attribute run.
Bytes payload(const LinkHeader& header, std::initializer_list<Attribute> attributes);
Bytes payload(const AddressHeader& header, std::initializer_list<Attribute> attributes);

// The payload of one finished message: bytes 16 up to its nlmsg_len.
Bytes payloadOf(const Bytes& message);

class MessageBuilder {
public:
    MessageBuilder(std::uint16_t type, std::uint16_t flags, Addressing addressing);
    MessageBuilder(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence,
                   std::uint32_t portId);

    // Raw payload bytes, appended as given (no alignment added).
    MessageBuilder& payload(std::span<const std::uint8_t> bytes);
    MessageBuilder& payload(const LinkHeader& header);
    MessageBuilder& payload(const AddressHeader& header);
    // One attribute with its alignment bytes.
    MessageBuilder& attribute(std::uint16_t type, std::span<const std::uint8_t> value);
    // An attribute whose value is the encoded run of `inner`. `type` is
    // written as given: pass type | NLA_F_NESTED for a flagged nest.
    MessageBuilder& nested(std::uint16_t type, std::initializer_list<Attribute> inner);
    // Replaces nlmsg_len in the finished header, for malformed messages.
    MessageBuilder& declaredLength(std::uint32_t length);

    // nlmsg_len is 16 plus the payload so far; the finished bytes are
    // padded with zeros to a multiple of 4.
    Bytes finish() const;

private:
    std::uint16_t type_;
    std::uint16_t flags_;
    std::uint32_t sequence_;
    std::uint32_t portId_;
    std::optional<std::uint32_t> declaredLength_;
    Bytes payload_;
};

// Finished messages joined into one datagram.
Bytes datagram(std::initializer_list<Bytes> messages);

// An RTM_NEWLINK with the attributes that are set, in the kernel's order
// (address, name, mtu, operstate, link, master, netnsid, linkinfo with the
// kind and its data: a VLAN ID, or a VXLAN's VNI, group, underlay and local
// address, each address sent as IPv4 or IPv6 by its length, 4 or 16).
struct LinkFields {
    std::int32_t index = 0;
    std::optional<std::string> name{};
    std::uint32_t flags = 0;
    std::optional<std::uint32_t> mtu{};
    std::optional<Bytes> address{};
    std::optional<std::string> kind{};
    std::optional<std::uint32_t> parent{};
    std::optional<std::int32_t> netnsId{};
    std::optional<std::uint32_t> master{};
    std::optional<std::uint8_t> operState{};
    std::optional<std::uint16_t> vlanId{};
    std::optional<std::uint32_t> vni{};
    std::optional<Bytes> vxlanGroup{};
    std::optional<std::uint32_t> vxlanLink{};
    std::optional<Bytes> vxlanLocal{};
};
Bytes linkMessage(Addressing to, const LinkFields& link, std::uint16_t flags = NLM_F_MULTI);

// An RTM_NEWADDR with the attributes that are set (address, local, label,
// flags).
struct AddressFields {
    std::uint32_t index = 0;
    std::uint8_t family = AF_INET;
    std::uint8_t prefixLength = 0;
    std::optional<Bytes> local{};
    std::optional<Bytes> address{};
    std::optional<std::string> label{};
    std::uint8_t scope = 0;
    std::optional<std::uint32_t> flags{};
};

// The sixteen bytes of the IPv6 address with these eight groups.
Bytes ipv6(std::initializer_list<std::uint16_t> groups);
Bytes addressMessage(Addressing to, const AddressFields& fields, std::uint16_t flags = NLM_F_MULTI);

// An RTM_NEWNSID answer: the padded rtgenmsg and NETNSA_NSID with `nsid`
// (-1 is NETNSA_NSID_NOT_ASSIGNED), or no attribute at all.
Bytes nsidMessage(Addressing to, std::optional<std::int32_t> nsid, std::uint16_t flags = 0);

// NLMSG_DONE with an empty payload, or with a 4-byte code.
Bytes doneMessage(Addressing to, std::optional<std::int32_t> code = std::nullopt,
                  std::uint16_t flags = NLM_F_MULTI);

// NLMSG_ERROR with `code` (the negated error number, or 0 for an
// acknowledgement) followed by the 16-byte header it answers.
Bytes errorMessage(Addressing to, std::int32_t code);

}  // namespace linkreport::testing

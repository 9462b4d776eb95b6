// SPDX-License-Identifier: MIT
// The JSON writer's stream over a string, and the link fields of the
// document that come from the kernel alone: the state, the counters and
// each address in detail.
#pragma once

#include <rapidjson/writer.h>

#include <cstdint>
#include <optional>
#include <string>

#include "rtnetlink/address_dump.h"
#include "rtnetlink/link_dump.h"

namespace linkreport::hostreport {

// The output stream RapidJSON's writer asks for, over the document's string.
class StringSink {
public:
    using Ch = char;
    explicit StringSink(std::string& out) : out_(out) {}
    void Put(char c) { out_.push_back(c); }  // NOLINT(readability-identifier-naming)
    void Flush() {}                          // NOLINT(readability-identifier-naming)

private:
    std::string& out_;
};

using Writer = rapidjson::Writer<StringSink>;

// "operState", "carrier" and "carrierChanges", as members of the open
// object; `scratch` is reused for the texts.
void writeLinkState(Writer& json, std::string& scratch, const rtnetlink::LinkRecord& link);

// "counters": IFLA_STATS64's received and sent counters, or null.
void writeCounters(Writer& json, const std::optional<rtnetlink::LinkCounters>& counters);

// One object of "addressDetails": the family, the address and prefix
// length as the text writes them (null where it writes <nil>), the scope
// and the flags.
void writeAddressDetail(Writer& json, std::string& scratch,
                        const rtnetlink::AddressRecord& address);

}  // namespace linkreport::hostreport

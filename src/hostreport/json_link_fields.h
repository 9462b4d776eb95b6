// SPDX-License-Identifier: MIT
// The JSON writer's stream over a string, and the link fields of the
// document that come from the kernel alone: the state, the counters and
// each address in detail.
#pragma once

#include <rapidjson/writer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "rtnetlink/address_dump.h"
#include "rtnetlink/link_dump.h"

namespace linkreport::hostreport {

// The output stream RapidJSON's writer asks for, over the document's string.
// The writer says how much room each value takes before it writes it, so
// the string grows ahead by halves and each byte is a plain store; finish()
// cuts it to what was written.
class StringSink {
public:
    using Ch = char;
    explicit StringSink(std::string& out) : out_(out), used_(out.size()) {}
    void Put(char c) {  // NOLINT(readability-identifier-naming)
        reserve(1);
        out_[used_++] = c;
    }
    void Flush() {}  // NOLINT(readability-identifier-naming)
    void reserve(std::size_t count) {
        if (out_.size() - used_ < count) {
            out_.resize(std::max(out_.size() + out_.size() / 2, used_ + count));
        }
    }
    void putReserved(char c) { out_[used_++] = c; }
    void finish() { out_.resize(used_); }

private:
    std::string& out_;
    std::size_t used_;
};

// Found by the writer's unqualified calls, in place of its defaults, which
// reserve nothing and put byte by byte.
// NOLINTNEXTLINE(readability-identifier-naming)
inline void PutReserve(StringSink& sink, std::size_t count) {
    sink.reserve(count);
}
// NOLINTNEXTLINE(readability-identifier-naming)
inline void PutUnsafe(StringSink& sink, char c) {
    sink.putReserved(c);
}

using Writer = rapidjson::Writer<StringSink>;

// "operState", "carrier" and "carrierChanges", as members of the open
// object.
void writeLinkState(Writer& json, const rtnetlink::LinkRecord& link);

// "counters": IFLA_STATS64's received and sent counters, or null.
void writeCounters(Writer& json, const std::optional<rtnetlink::LinkCounters>& counters);

// "bridgePort" and "bridge": every switch the kernel sent of a bridge
// port and of a bridge (null where it sent none), or null.
void writeBridgeFields(Writer& json, const rtnetlink::LinkRecord& link);

// One object of "addressDetails": the family, the address and prefix
// length as the text writes them (null where it writes <nil>), the scope
// and the flags.
void writeAddressDetail(Writer& json, std::string& scratch,
                        const rtnetlink::AddressRecord& address);

}  // namespace linkreport::hostreport

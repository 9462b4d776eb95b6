// SPDX-License-Identifier: MIT
// What report tests share: a descriptor that keeps each write apart, and
// one-call scripts of the dumps a report makes.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_kernel.h"
#include "support/message_builder.h"

namespace linkreport::testing {

// The descriptor the report writes to, keeping each write apart: a
// sequenced-packet socket delivers every write as one record.
class WriteLog {
public:
    WriteLog();
    WriteLog(const WriteLog&) = delete;
    WriteLog& operator=(const WriteLog&) = delete;
    ~WriteLog();

    int fd() const { return write_; }

    // Every write so far, one entry each.
    const std::vector<std::string>& writes();
    // The writes joined.
    std::string text();

private:
    int read_ = -1;
    int write_ = -1;
    std::vector<std::string> writes_;
};

// A link with no hardware address and MTU 0, down.
LinkFields link(std::int32_t index, std::string name, std::optional<std::string> kind = {},
                std::optional<std::uint32_t> parent = {});

// A veth whose other end the kernel places in the namespace numbered
// `netnsId`, at index `parent` there.
LinkFields remote(std::int32_t index, std::string name, std::uint32_t parent, std::int32_t netnsId);

// The link line of such a link, as plain text.
std::string plainLine(const std::string& name);

// Finished messages joined into one datagram.
Bytes join(const std::vector<Bytes>& messages);

// One link dump of `links`, each message carrying `flags`.
void scriptLinks(FakeKernel& kernel, std::vector<LinkFields> links,
                 std::uint16_t flags = NLM_F_MULTI);

// One address dump of `addresses`, each message carrying `flags`.
void scriptAddresses(FakeKernel& kernel, std::vector<AddressFields> addresses = {},
                     std::uint16_t flags = NLM_F_MULTI);

// An exchange that the kernel fails with `error`.
void scriptFailure(FakeKernel& kernel, int error);

// RTM_NEWNSID with `nsid` (NETNSA_NSID left out when none): the answer to
// the `nth` (from 0) of the nsid queries sent together in one datagram.
ReplyBuilder nsidAnswer(std::optional<std::int32_t> nsid, std::uint32_t nth = 0);

// The same answers as the next ones on the socket of `script`, for a caller
// that asks several questions on one socket.
ExchangeScript& scriptLinks(ExchangeScript& script, std::vector<LinkFields> links,
                            std::uint16_t flags = NLM_F_MULTI);
ExchangeScript& scriptAddresses(ExchangeScript& script, std::vector<AddressFields> addresses = {},
                                std::uint16_t flags = NLM_F_MULTI);
ExchangeScript& scriptFailure(ExchangeScript& script, int error);

}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
// Namespaces the integration tests build, and the reports expected of them.
#pragma once

#include <string>
#include <string_view>

namespace linkreport::testing {

// The start sequence of each report style under one colour profile; all
// empty for plain text.
struct Sgr {
    std::string header;
    std::string ip;
    std::string up;
    std::string down;
    std::string addr;
    std::string info;
    std::string reset;

    // `text` as the binary writes it in `style` (one of the members above).
    std::string wrap(const std::string& style, std::string_view text) const;

    static Sgr plain();
    static Sgr ansi256();
    static Sgr ansi16();
};

// lo up with 127.0.0.1/8; a bridge named eth0 (52:54:00:12:34:56) up with
// 10.0.2.15/24; veth0 down (aa:bb:cc:00:00:01) and its peer veth1 up
// (aa:bb:cc:00:00:02) with 192.168.50.1/24.
std::string workedExampleSetup();
std::string workedExampleReport(const Sgr& sgr);

// `count` bridges b000.. after lo (down), each with its own hardware
// address, MTU 1000 + i and one /24 address; every even one is up.
std::string manyLinksSetup(int count);
std::string manyLinksReport(int count);

// A link line in plain text.
std::string plainLinkLine(std::string_view name, std::string_view hardwareAddress, int mtu,
                          bool up);

}  // namespace linkreport::testing

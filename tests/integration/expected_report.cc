// SPDX-License-Identifier: MIT
#include "expected_report.h"

#include <cstdio>

namespace linkreport::testing {

// Builds shell scripts that create network links and, for each script, the exact text a report on
// those links should hold. The two sides of a pair must agree on names, addresses, MTUs, link
// order and up state, so a change to one needs the same change in the other. The worked example
// passes its styled parts through wrap, which adds neither style nor reset when the style is
// empty, so one layout serves coloured and plain output. The larger pair derives its values from
// helpers that depend only on the index.
std::string Sgr::wrap(const std::string& style, std::string_view text) const {
    if (style.empty()) return std::string(text);
    return style + std::string(text) + reset;
}

Sgr Sgr::plain() {
    // Every member is empty, reset included, so wrap returns the bare text.
    return {};
}

Sgr Sgr::ansi256() {
    return {.header = "\x1b[1;38;5;63m",
            .ip = "\x1b[38;5;203m",
            .up = "\x1b[38;5;42m",
            .down = "\x1b[38;5;196m",
            .addr = "\x1b[2m",
            .info = "\x1b[38;5;33m",
            .reset = "\x1b[0m"};
}

Sgr Sgr::ansi16() {
    return {.header = "\x1b[1;94m",
            .ip = "\x1b[91m",
            .up = "\x1b[92m",
            .down = "\x1b[91m",
            .addr = "\x1b[2m",
            .info = "\x1b[94m",
            .reset = "\x1b[0m"};
}

std::string workedExampleSetup() {
    // The kernel numbers a veth pair's peer first, so veth1 is created as
    // the peer of veth0 to come second in the dump.
    return "ip link set lo up\n"
           "ip link add eth0 address 52:54:00:12:34:56 type bridge\n"
           "ip link set eth0 up\n"
           "ip addr add 10.0.2.15/24 dev eth0\n"
           "ip link add veth1 address aa:bb:cc:00:00:02 type veth"
           " peer name veth0 address aa:bb:cc:00:00:01\n"
           "ip link set veth1 up\n"
           "ip addr add 192.168.50.1/24 dev veth1\n";
}

std::string workedExampleReport(const Sgr& sgr) {
    const auto linkLine = [&](std::string_view name, std::string_view mac, std::string_view mtu,
                              bool up) {
        // One space after the name is unstyled and the next lies inside the addr sequence. An
        // empty mac keeps its space, so plain lo reads "lo   65536 UP" with three.
        return sgr.wrap(sgr.header, name) + " " + sgr.wrap(sgr.addr, " " + std::string(mac)) +
               sgr.wrap(sgr.addr, " " + std::string(mtu)) + " " +
               (up ? sgr.wrap(sgr.up, "UP") : sgr.wrap(sgr.down, "DOWN")) + "\n";
    };
    const auto addressLine = [&](std::string_view network) {
        return "   " + sgr.wrap(sgr.ip, network) + "\n";
    };
    const auto vethLines = [&](std::string_view peer) {
        // The info style ends at the colon; the peer's name stays unstyled.
        return "   " + sgr.wrap(sgr.info, "Veth interface") + "\n" + "   " +
               sgr.wrap(sgr.info, "Likely peer:") + " " + std::string(peer) + "\n";
    };
    // A blank line closes each block, the last one too. Address lines come before the veth lines.
    return linkLine("lo", "", "65536", true) + addressLine("127.0.0.1/8") + "\n" +
           linkLine("eth0", "52:54:00:12:34:56", "1500", true) + addressLine("10.0.2.15/24") +
           "\n" + linkLine("veth0", "aa:bb:cc:00:00:01", "1500", false) + vethLines("veth1") +
           "\n" + linkLine("veth1", "aa:bb:cc:00:00:02", "1500", true) +
           addressLine("192.168.50.1/24") + vethLines("veth0") + "\n";
}

namespace {

std::string bridgeName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "b%03d", i);
    return name;
}

std::string bridgeAddress(int i) {
    char address[32];
    // The index fills the last two bytes: 300 gives 02:00:00:00:01:2c.
    std::snprintf(address, sizeof address, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return address;
}

std::string bridgeNetwork(int i) {
    return "10." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff) + ".1/24";
}

}  // namespace

std::string manyLinksSetup(int count) {
    std::string batch;
    for (int i = 0; i < count; ++i) {
        batch += "link add " + bridgeName(i) + " address " + bridgeAddress(i) + " mtu " +
                 std::to_string(1000 + i) + " type bridge\n";
        batch += "address add " + bridgeNetwork(i) + " dev " + bridgeName(i) + "\n";
        if (i % 2 == 0) batch += "link set " + bridgeName(i) + " up\n";
    }
    // One ip process runs the whole batch, hence no "ip" before each command. The quoted EOF keeps
    // the shell from expanding the text.
    return "ip -batch - <<'EOF'\n" + batch + "EOF\n";
}

std::string manyLinksReport(int count) {
    // The script never touches lo, so it is down and has no address line.
    std::string report = plainLinkLine("lo", "", 65536, false) + "\n";
    for (int i = 0; i < count; ++i) {
        report += plainLinkLine(bridgeName(i), bridgeAddress(i), 1000 + i, i % 2 == 0);
        report += "   " + bridgeNetwork(i) + "\n\n";
    }
    return report;
}

// Must give the same bytes as linkLine in workedExampleReport does with a plain Sgr, including the
// three spaces left by an empty hardware address.
std::string plainLinkLine(std::string_view name, std::string_view hardwareAddress, int mtu,
                          bool up) {
    return std::string(name) + "  " + std::string(hardwareAddress) + " " + std::to_string(mtu) +
           " " + (up ? "UP" : "DOWN") + "\n";
}

}  // namespace linkreport::testing

// Microbenchmarks of the per-message decoders and the styler, on inputs
// shaped like what a current kernel sends: a veth end's RTM_NEWLINK
// (about 1.4 KB with its statistics and per-family configuration) and an
// ordinary IPv4 RTM_NEWADDR; and of namespace discovery, on a mountinfo
// text of a host with bind-mounted namespaces and on this machine's own
// /proc. Run by hand; not part of the test suite.

#include <benchmark/benchmark.h>

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netns/namespaces.h"
#include "rtnetlink/address_dump.h"
#include "rtnetlink/attributes.h"
#include "rtnetlink/link_dump.h"
#include "styling/style.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
void put(Bytes& bytes, T value) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void attribute(Bytes& bytes, std::uint16_t type, std::span<const std::uint8_t> value) {
    put<std::uint16_t>(bytes, static_cast<std::uint16_t>(4 + value.size()));
    put<std::uint16_t>(bytes, type);
    bytes.insert(bytes.end(), value.begin(), value.end());
    bytes.resize(linkreport::rtnetlink::alignTo4(bytes.size()));
}

template <typename T>
void numeric(Bytes& bytes, std::uint16_t type, T value) {
    std::uint8_t raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    attribute(bytes, type, raw);
}

void text(Bytes& bytes, std::uint16_t type, std::string_view value) {
    Bytes raw(value.begin(), value.end());
    raw.push_back(0);
    attribute(bytes, type, raw);
}

void blob(Bytes& bytes, std::uint16_t type, std::size_t size) {
    Bytes raw(size);
    for (std::size_t i = 0; i < size; ++i)
        raw[i] = static_cast<std::uint8_t>(i * 7U + 1U);
    attribute(bytes, type, raw);
}

// The attributes of a veth end, in the kernel's order and at its sizes.
Bytes vethAttributes() {
    Bytes a;
    text(a, IFLA_IFNAME, "veth123");
    numeric<std::uint32_t>(a, IFLA_TXQLEN, 1000);
    numeric<std::uint8_t>(a, IFLA_OPERSTATE, 2);
    numeric<std::uint8_t>(a, IFLA_LINKMODE, 0);
    numeric<std::uint32_t>(a, IFLA_MTU, 1500);
    numeric<std::uint32_t>(a, IFLA_MIN_MTU, 68);
    numeric<std::uint32_t>(a, IFLA_MAX_MTU, 65535);
    numeric<std::uint32_t>(a, IFLA_GROUP, 0);
    numeric<std::uint32_t>(a, IFLA_PROMISCUITY, 0);
    numeric<std::uint32_t>(a, IFLA_NUM_TX_QUEUES, 15);
    numeric<std::uint32_t>(a, IFLA_GSO_MAX_SEGS, 65535);
    numeric<std::uint32_t>(a, IFLA_GSO_MAX_SIZE, 65536);
    numeric<std::uint32_t>(a, IFLA_NUM_RX_QUEUES, 15);
    numeric<std::uint8_t>(a, IFLA_CARRIER, 0);
    numeric<std::uint32_t>(a, IFLA_CARRIER_CHANGES, 1);
    numeric<std::uint8_t>(a, IFLA_PROTO_DOWN, 0);
    text(a, IFLA_QDISC, "noop");
    blob(a, IFLA_MAP, 32);
    const std::uint8_t hardware[] = {0x0a, 0x5e, 0x21, 0x9c, 0x00, 0x7b};
    attribute(a, IFLA_ADDRESS, hardware);
    const std::uint8_t broadcast[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    attribute(a, IFLA_BROADCAST, broadcast);
    blob(a, IFLA_STATS64, 200);
    blob(a, IFLA_STATS, 96);
    Bytes xdp;
    numeric<std::uint8_t>(xdp, IFLA_XDP_ATTACHED, 0);
    attribute(a, IFLA_XDP | NLA_F_NESTED, xdp);
    Bytes info;
    text(info, IFLA_INFO_KIND, "veth");
    attribute(a, IFLA_LINKINFO, info);
    numeric<std::uint32_t>(a, IFLA_LINK, 124);
    Bytes families;
    blob(families, AF_INET, 128);
    blob(families, AF_INET6, 640);
    attribute(a, IFLA_AF_SPEC, families);
    return a;
}

Bytes vethLink() {
    Bytes payload;
    put<std::uint8_t>(payload, AF_UNSPEC);
    put<std::uint8_t>(payload, 0);
    put<std::uint16_t>(payload, 1);  // ARPHRD_ETHER
    put<std::int32_t>(payload, 123);
    put<std::uint32_t>(payload, IFF_BROADCAST | IFF_MULTICAST | IFF_UP);
    put<std::uint32_t>(payload, 0);
    const Bytes attributes = vethAttributes();
    payload.insert(payload.end(), attributes.begin(), attributes.end());
    return payload;
}

Bytes ipv4Address() {
    Bytes payload;
    put<std::uint8_t>(payload, AF_INET);
    put<std::uint8_t>(payload, 24);
    put<std::uint8_t>(payload, IFA_F_PERMANENT);
    put<std::uint8_t>(payload, RT_SCOPE_UNIVERSE);
    put<std::uint32_t>(payload, 123);
    const std::uint8_t local[] = {10, 1, 0, 245};
    attribute(payload, IFA_ADDRESS, local);
    attribute(payload, IFA_LOCAL, local);
    const std::uint8_t broadcast[] = {10, 1, 0, 255};
    attribute(payload, IFA_BROADCAST, broadcast);
    text(payload, IFA_LABEL, "veth123");
    numeric<std::uint32_t>(payload, IFA_FLAGS, IFA_F_PERMANENT);
    blob(payload, IFA_CACHEINFO, 16);
    return payload;
}

void parseAttributesOfLink(benchmark::State& state) {
    const Bytes bytes = vethAttributes();
    for (auto _ : state) {
        auto list = linkreport::rtnetlink::parseAttributes(bytes);
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(parseAttributesOfLink);

void parseLinkOfVeth(benchmark::State& state) {
    const Bytes payload = vethLink();
    for (auto _ : state) {
        auto record = linkreport::rtnetlink::parseLink(payload);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(parseLinkOfVeth);

void parseAddressOfIpv4(benchmark::State& state) {
    const Bytes payload = ipv4Address();
    for (auto _ : state) {
        auto record = linkreport::rtnetlink::parseAddress(payload);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(parseAddressOfIpv4);

// The link name in the report's header style, under each profile.
void renderHeader(benchmark::State& state) {
    using linkreport::styling::ColourProfile;
    const auto profile = static_cast<ColourProfile>(state.range(0));
    const auto style = linkreport::styling::Style().withBold().withForeground("63");
    for (auto _ : state) {
        auto text = linkreport::styling::render(style, "veth123", profile);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(renderHeader)
    ->ArgName("profile")
    ->Arg(static_cast<int>(linkreport::styling::ColourProfile::TrueColour))
    ->Arg(static_cast<int>(linkreport::styling::ColourProfile::Ansi256))
    ->Arg(static_cast<int>(linkreport::styling::ColourProfile::Ansi16))
    ->Arg(static_cast<int>(linkreport::styling::ColourProfile::Plain));

// A faint span, as the hardware-address field is written.
void renderFaintField(benchmark::State& state) {
    const auto style = linkreport::styling::Style().withFaint();
    for (auto _ : state) {
        auto text = linkreport::styling::render(style, " 0a:5e:21:9c:00:7b",
                                                linkreport::styling::ColourProfile::Ansi256);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(renderFaintField);

// 40 ordinary mounts and 20 namespace bind mounts, two with escapes.
std::string hostMountinfo() {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += std::to_string(100 + i) + " 26 0:" + std::to_string(30 + i) + " / /srv/volume" +
                std::to_string(i) + " rw,nosuid,nodev,relatime shared:" + std::to_string(i) +
                " - tmpfs tmpfs rw,size=1631336k,mode=755\n";
    }
    for (int i = 0; i < 20; ++i) {
        text += std::to_string(200 + i) + " 25 0:4 net:[" + std::to_string(4026532290 + i) +
                "] /run/netns/" + (i % 10 == 0 ? "with\\040space" : "cni-") + std::to_string(i) +
                " rw shared:" + std::to_string(300 + i) + " - nsfs nsfs rw\n";
    }
    return text;
}

void parseMountinfoOfHost(benchmark::State& state) {
    const std::string text = hostMountinfo();
    for (auto _ : state) {
        auto mounts = linkreport::netns::parseMountinfo(text);
        benchmark::DoNotOptimize(mounts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parseMountinfoOfHost);

// Every process and mount of this machine, as it is while the benchmark
// runs: the figure depends on the host.
void discoverNamespacesOfThisHost(benchmark::State& state) {
    for (auto _ : state) {
        auto discovery = linkreport::netns::discoverNamespaces();
        benchmark::DoNotOptimize(discovery);
    }
}
BENCHMARK(discoverNamespacesOfThisHost)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

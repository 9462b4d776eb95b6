// SPDX-License-Identifier: MIT
// Microbenchmarks of the per-message decoders, the styler, one whole report
// and namespace discovery, on inputs shaped like what a current kernel
// sends: a veth end's RTM_NEWLINK (about 1.4 KB with its statistics and
// per-family configuration), an ordinary IPv4 RTM_NEWADDR, and a mountinfo
// text of a host with bind-mounted namespaces (and this machine's own
// /proc). Run by hand; not part of the test suite.
//
// The whole report runs over a replaying kernel that hands out datagrams
// built in advance and allocates nothing itself, so that the time and the
// allocation count (count_allocations.cc counts every operator new) are the
// report's own.

#include <benchmark/benchmark.h>

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netns/namespaces.h"
#include "report/report.h"
#include "rtnetlink/address_dump.h"
#include "rtnetlink/attributes.h"
#include "rtnetlink/link_dump.h"
#include "rtnetlink/request.h"
#include "rtnetlink/socket_calls.h"
#include "styling/style.h"

// Counted by count_allocations.cc: every operator new of this binary.
std::size_t allocationCount();

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t replayPortId = 4242;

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
Bytes vethAttributes(std::string_view name = "veth123", std::uint32_t peer = 124,
                     std::uint8_t lastHardwareByte = 0x7b) {
    Bytes a;
    text(a, IFLA_IFNAME, name);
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
    const std::uint8_t hardware[] = {0x0a, 0x5e, 0x21, 0x9c, 0x00, lastHardwareByte};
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
    numeric<std::uint32_t>(a, IFLA_LINK, peer);
    Bytes families;
    blob(families, AF_INET, 128);
    blob(families, AF_INET6, 640);
    attribute(a, IFLA_AF_SPEC, families);
    return a;
}

Bytes linkPayload(std::int32_t index, const Bytes& attributes) {
    Bytes payload;
    put<std::uint8_t>(payload, AF_UNSPEC);
    put<std::uint8_t>(payload, 0);
    put<std::uint16_t>(payload, 1);  // ARPHRD_ETHER
    put<std::int32_t>(payload, index);
    put<std::uint32_t>(payload, IFF_BROADCAST | IFF_MULTICAST | IFF_UP);
    put<std::uint32_t>(payload, 0);
    payload.insert(payload.end(), attributes.begin(), attributes.end());
    return payload;
}

Bytes vethLink() {
    return linkPayload(123, vethAttributes());
}

Bytes ipv4Address(std::uint32_t index = 123, std::string_view label = "veth123",
                  std::uint8_t lastByte = 245) {
    Bytes payload;
    put<std::uint8_t>(payload, AF_INET);
    put<std::uint8_t>(payload, 24);
    put<std::uint8_t>(payload, IFA_F_PERMANENT);
    put<std::uint8_t>(payload, RT_SCOPE_UNIVERSE);
    put<std::uint32_t>(payload, index);
    const std::uint8_t local[] = {10, 1, 0, lastByte};
    attribute(payload, IFA_ADDRESS, local);
    attribute(payload, IFA_LOCAL, local);
    const std::uint8_t broadcast[] = {10, 1, 0, 255};
    attribute(payload, IFA_BROADCAST, broadcast);
    text(payload, IFA_LABEL, label);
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
        std::string text;
        linkreport::styling::render(text, style, "veth123", profile);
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
        std::string text;
        linkreport::styling::render(text, style, " 0a:5e:21:9c:00:7b",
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

// One netlink message of a dump reply: the header, then `payload`.
void message(Bytes& datagram, std::uint16_t type, std::uint32_t sequence,
             std::span<const std::uint8_t> payload) {
    put<std::uint32_t>(datagram, static_cast<std::uint32_t>(16 + payload.size()));
    put<std::uint16_t>(datagram, type);
    put<std::uint16_t>(datagram, NLM_F_MULTI);
    put<std::uint32_t>(datagram, sequence);
    put<std::uint32_t>(datagram, replayPortId);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    datagram.resize(linkreport::rtnetlink::alignTo4(datagram.size()));
}

// The replies of one report's queries, each a list of datagrams: the
// messages of a dump packed into datagrams of up to 16 KiB, as the kernel
// packs them for a 64 KiB receive, then NLMSG_DONE on its own.
using Exchange = std::vector<Bytes>;

Exchange dumpReply(std::uint16_t type, std::uint32_t sequence, const std::vector<Bytes>& payloads) {
    Exchange datagrams(1);
    for (const Bytes& payload : payloads) {
        if (datagrams.back().size() + 16 + payload.size() > 16384) datagrams.emplace_back();
        message(datagrams.back(), type, sequence, payload);
    }
    Bytes done;
    const std::uint8_t code[4] = {};
    message(done, NLMSG_DONE, sequence, code);
    datagrams.push_back(std::move(done));
    return datagrams;
}

// A namespace like bench/run.sh builds: lo, then veth pairs whose ends each
// have one IPv4 address. ReplayKernel stamps each reply with the sequence
// number of the request it answers.
std::vector<Exchange> namespaceOf(int links) {
    std::vector<Bytes> linkPayloads;
    std::vector<Bytes> addressPayloads;
    Bytes loopback;
    text(loopback, IFLA_IFNAME, "lo");
    numeric<std::uint32_t>(loopback, IFLA_MTU, 65536);
    blob(loopback, IFLA_STATS64, 200);
    linkPayloads.push_back(linkPayload(1, loopback));
    addressPayloads.push_back(ipv4Address(1, "lo", 1));
    for (int end = 0; end + 1 < links; ++end) {
        const auto index = static_cast<std::uint32_t>(end + 2);
        const auto peer = end % 2 == 0 ? index + 1 : index - 1;
        const std::string name = "bench" + std::to_string(end / 2) + (end % 2 == 0 ? "a" : "b");
        linkPayloads.push_back(
            linkPayload(static_cast<std::int32_t>(index),
                        vethAttributes(name, peer, static_cast<std::uint8_t>(index))));
        addressPayloads.push_back(ipv4Address(index, name, static_cast<std::uint8_t>(index)));
    }
    std::vector<Exchange> exchanges;
    std::uint32_t sequence = 0;
    exchanges.push_back(dumpReply(RTM_NEWLINK, ++sequence, linkPayloads));
    for (int link = 0; link < links; ++link)
        exchanges.push_back(dumpReply(RTM_NEWADDR, ++sequence, addressPayloads));
    return exchanges;
}

// Hands out the datagrams of `exchanges` in order, one exchange per socket.
// Never waits and allocates nothing.
class ReplayKernel final : public linkreport::rtnetlink::SocketCalls {
public:
    explicit ReplayKernel(const std::vector<Exchange>& exchanges) : exchanges_(exchanges) {}

    void rewind() {
        exchange_ = 0;
        datagram_ = 0;
    }

    int openSocket(int, int, int) override {
        if (exchange_ == exchanges_.size()) return -ECONNREFUSED;
        datagram_ = 0;
        return firstFd + static_cast<int>(exchange_);
    }
    long sendTo(int, std::span<const std::uint8_t> bytes, const sockaddr_nl&) override {
        std::memcpy(&sequence_, bytes.data() + 8, sizeof sequence_);
        return static_cast<long>(bytes.size());
    }
    long receiveFrom(int, std::span<std::uint8_t> buffer, int flags, sockaddr_storage& sender,
                     socklen_t& senderLength) override {
        const Exchange& datagrams = exchanges_[exchange_];
        if (datagram_ == datagrams.size()) return -EAGAIN;
        const Bytes& bytes = datagrams[datagram_++];
        const std::size_t taken = std::min(bytes.size(), buffer.size());
        std::copy_n(bytes.begin(), taken, buffer.begin());
        for (std::size_t at = 0; at + 16 <= taken;) {
            std::uint32_t length = 0;
            std::memcpy(&length, buffer.data() + at, sizeof length);
            std::memcpy(buffer.data() + at + 8, &sequence_, sizeof sequence_);
            if (length < 16) break;
            at += (length + 3U) & ~3U;
        }
        sender = sockaddr_storage{};
        sender.ss_family = AF_NETLINK;
        senderLength = sizeof(sockaddr_nl);
        return static_cast<long>((flags & MSG_TRUNC) != 0 ? bytes.size() : taken);
    }
    int socketName(int, sockaddr_storage& address, socklen_t& length) override {
        sockaddr_nl own{};
        own.nl_family = AF_NETLINK;
        own.nl_pid = replayPortId;
        address = sockaddr_storage{};
        std::memcpy(&address, &own, sizeof own);
        length = sizeof own;
        return 0;
    }
    int waitReady(int, short, std::chrono::nanoseconds) override { return 0; }
    void closeSocket(int) override { ++exchange_; }
    std::chrono::steady_clock::time_point now() override { return {}; }

private:
    static constexpr int firstFd = 100;
    const std::vector<Exchange>& exchanges_;
    std::size_t exchange_ = 0;
    std::size_t datagram_ = 0;
    std::uint32_t sequence_ = 0;
};

// The user-mode CPU time of this thread so far, in seconds.
double userSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
}

// One whole report of range(0) links under profile range(1), written to
// /dev/null. Counters: the wall time per link, which includes the report's
// writes (about eight system calls a link), the user-mode time per link,
// which does not, and the allocations of one report.
void wholeReport(benchmark::State& state) {
    const auto links = static_cast<int>(state.range(0));
    const auto profile = static_cast<linkreport::styling::ColourProfile>(state.range(1));
    const std::vector<Exchange> exchanges = namespaceOf(links);
    const auto styles = linkreport::report::reportStyles();
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ReplayKernel kernel(exchanges);
    const auto report = [&] {
        kernel.rewind();
        linkreport::report::writeReport(styles, kernel, sink, profile);
    };

    report();
    const std::size_t before = allocationCount();
    report();
    const auto perReport = static_cast<double>(allocationCount() - before);
    const double userBefore = userSeconds();
    for (auto _ : state)
        report();
    const double userSpent = userSeconds() - userBefore;
    ::close(sink);

    state.counters["links"] = links;
    // Printed in seconds with an SI prefix: 6.9u is 6.9 microseconds.
    state.counters["time/link"] = benchmark::Counter(
        links, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Without the system time of the writes, which the wall time includes.
    state.counters["user/link"] = userSpent / static_cast<double>(state.iterations()) / links;
    state.counters["allocs"] = perReport;
    state.counters["allocs/link"] = perReport / links;
}
BENCHMARK(wholeReport)
    ->ArgNames({"links", "profile"})
    ->Args({21, static_cast<int>(linkreport::styling::ColourProfile::Plain)})
    ->Args({201, static_cast<int>(linkreport::styling::ColourProfile::Plain)})
    ->Args({21, static_cast<int>(linkreport::styling::ColourProfile::Ansi256)})
    ->Args({201, static_cast<int>(linkreport::styling::ColourProfile::Ansi256)});

}  // namespace

BENCHMARK_MAIN();

// SPDX-License-Identifier: MIT
// The metrics of hand-made readings: the exact exposition of a small host,
// hostile names that read back to the text report's escapes, partial
// readings that say so, the series count, and promtool's verdict.
#include "hostreport/prometheus_report.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/if.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hand_reading.h"
#include "host_harness.h"
#include "hostreport/exit_status.h"
#include "owners/owner.h"
#include "styling/utf8.h"

namespace linkreport::hostreport {
namespace {

using namespace hand;
using owners::Owner;

const std::string webId(64, 'a');

// What writeHostMetrics writes of `model`.
std::string metricsOf(const HostModel& model, const MetricsStamp& stamp = {}) {
    const int fd = ::memfd_create("metrics", MFD_CLOEXEC);
    EXPECT_EQ(writeHostMetrics(model, fd, stamp), 0);
    std::string text = testing::readAll(fd);
    ::close(fd);
    return text;
}

// A host with a bridge, a container on it named "web", and a veth pair
// whose two ends are both on the host.
Host smallHost() {
    Host h;
    h.space(4026531833, true).processCount = 90;
    h.link(loopback);
    h.link({.index = 3, .name = "br0", .mtu = 1500, .up = true, .kind = "bridge"});
    LinkRecord& hostEnd =
        h.link(veth(4, "veth1a2b", 2, 0), {}, pairing::PeerInNamespace{"eth0", 4026532301});
    hostEnd.masterIndex = 3;
    hostEnd.operState = IF_OPER_UP;
    hostEnd.carrier = true;
    hostEnd.carrierChanges = 2;
    hostEnd.counters = rtnetlink::LinkCounters{.rxPackets = 3,
                                               .txPackets = 4,
                                               .rxBytes = 300,
                                               .txBytes = 400,
                                               .rxErrors = 1,
                                               .txErrors = 0,
                                               .rxDropped = 5,
                                               .txDropped = 6};
    h.link(veth(5, "pa", 6));
    LinkRecord& down = h.link(veth(6, "pb", 5));
    down.up = false;
    down.operState = IF_OPER_DOWN;
    NetworkNamespace& web = h.space(4026532301);
    web.mountPaths = {{"/run/docker/netns/1b2c", std::nullopt}};
    web.processCount = 2;
    h.last().owners = {Owner{.kind = Owner::Kind::docker, .id = webId, .name = "web"}};
    h.link(loopback);
    h.link(veth(2, "eth0", 4, 0), {}, pairing::PeerInNamespace{"veth1a2b", 4026531833});
    return h;
}

// Every family of the small host, each in its order, WEBID standing for
// the container's ID.
constexpr std::string_view smallHostMetrics =
    R"(# HELP linkreport_namespace_info A network namespace: its inode, its first mount path and whether linkreport-all ran in it.
# TYPE linkreport_namespace_info gauge
linkreport_namespace_info{netns="4026531833",path="",current="true"} 1
linkreport_namespace_info{netns="4026532301",path="/run/docker/netns/1b2c",current="false"} 1
# HELP linkreport_namespace_processes Processes found in the network namespace.
# TYPE linkreport_namespace_processes gauge
linkreport_namespace_processes{netns="4026531833"} 90
linkreport_namespace_processes{netns="4026532301"} 2
# HELP linkreport_owner_info A container, pod or machine whose processes are in the network namespace.
# TYPE linkreport_owner_info gauge
linkreport_owner_info{netns="4026532301",kind="docker",id="WEBID",name="web",pod_namespace="",pod_name="",user="",confirmed="true"} 1
# HELP linkreport_link_info A link, its master, and the far end of a veth with the first owner of its namespace.
# TYPE linkreport_link_info gauge
linkreport_link_info{netns="4026531833",device="lo",kind="device",master="",peer_netns="",peer_link="",peer_owner_kind="",peer_owner=""} 1
linkreport_link_info{netns="4026531833",device="br0",kind="bridge",master="",peer_netns="",peer_link="",peer_owner_kind="",peer_owner=""} 1
linkreport_link_info{netns="4026531833",device="veth1a2b",kind="veth",master="br0",peer_netns="4026532301",peer_link="eth0",peer_owner_kind="docker",peer_owner="web"} 1
linkreport_link_info{netns="4026531833",device="pa",kind="veth",master="",peer_netns="4026531833",peer_link="pb",peer_owner_kind="",peer_owner=""} 1
linkreport_link_info{netns="4026531833",device="pb",kind="veth",master="",peer_netns="4026531833",peer_link="pa",peer_owner_kind="",peer_owner=""} 1
linkreport_link_info{netns="4026532301",device="lo",kind="device",master="",peer_netns="",peer_link="",peer_owner_kind="",peer_owner=""} 1
linkreport_link_info{netns="4026532301",device="eth0",kind="veth",master="",peer_netns="4026531833",peer_link="veth1a2b",peer_owner_kind="",peer_owner=""} 1
# HELP linkreport_link_admin_up Whether the link is administratively up.
# TYPE linkreport_link_admin_up gauge
linkreport_link_admin_up{netns="4026531833",device="lo"} 1
linkreport_link_admin_up{netns="4026531833",device="br0"} 1
linkreport_link_admin_up{netns="4026531833",device="veth1a2b"} 1
linkreport_link_admin_up{netns="4026531833",device="pa"} 1
linkreport_link_admin_up{netns="4026531833",device="pb"} 0
linkreport_link_admin_up{netns="4026532301",device="lo"} 1
linkreport_link_admin_up{netns="4026532301",device="eth0"} 1
# HELP linkreport_link_oper_state_info The link's operational state (RFC 2863), as the kernel names it.
# TYPE linkreport_link_oper_state_info gauge
linkreport_link_oper_state_info{netns="4026531833",device="lo",state="unknown"} 1
linkreport_link_oper_state_info{netns="4026531833",device="br0",state="unknown"} 1
linkreport_link_oper_state_info{netns="4026531833",device="veth1a2b",state="up"} 1
linkreport_link_oper_state_info{netns="4026531833",device="pa",state="unknown"} 1
linkreport_link_oper_state_info{netns="4026531833",device="pb",state="down"} 1
linkreport_link_oper_state_info{netns="4026532301",device="lo",state="unknown"} 1
linkreport_link_oper_state_info{netns="4026532301",device="eth0",state="unknown"} 1
# HELP linkreport_link_carrier Whether the link has a carrier.
# TYPE linkreport_link_carrier gauge
linkreport_link_carrier{netns="4026531833",device="lo"} 0
linkreport_link_carrier{netns="4026531833",device="br0"} 0
linkreport_link_carrier{netns="4026531833",device="veth1a2b"} 1
linkreport_link_carrier{netns="4026531833",device="pa"} 0
linkreport_link_carrier{netns="4026531833",device="pb"} 0
linkreport_link_carrier{netns="4026532301",device="lo"} 0
linkreport_link_carrier{netns="4026532301",device="eth0"} 0
# HELP linkreport_link_mtu_bytes The link's MTU.
# TYPE linkreport_link_mtu_bytes gauge
linkreport_link_mtu_bytes{netns="4026531833",device="lo"} 65536
linkreport_link_mtu_bytes{netns="4026531833",device="br0"} 1500
linkreport_link_mtu_bytes{netns="4026531833",device="veth1a2b"} 1500
linkreport_link_mtu_bytes{netns="4026531833",device="pa"} 1500
linkreport_link_mtu_bytes{netns="4026531833",device="pb"} 1500
linkreport_link_mtu_bytes{netns="4026532301",device="lo"} 65536
linkreport_link_mtu_bytes{netns="4026532301",device="eth0"} 1500
# HELP linkreport_link_carrier_changes_total Times the link's carrier went up or down.
# TYPE linkreport_link_carrier_changes_total counter
linkreport_link_carrier_changes_total{netns="4026531833",device="lo"} 0
linkreport_link_carrier_changes_total{netns="4026531833",device="br0"} 0
linkreport_link_carrier_changes_total{netns="4026531833",device="veth1a2b"} 2
linkreport_link_carrier_changes_total{netns="4026531833",device="pa"} 0
linkreport_link_carrier_changes_total{netns="4026531833",device="pb"} 0
linkreport_link_carrier_changes_total{netns="4026532301",device="lo"} 0
linkreport_link_carrier_changes_total{netns="4026532301",device="eth0"} 0
# HELP linkreport_link_receive_bytes_total Bytes the link received.
# TYPE linkreport_link_receive_bytes_total counter
linkreport_link_receive_bytes_total{netns="4026531833",device="veth1a2b"} 300
# HELP linkreport_link_transmit_bytes_total Bytes the link sent.
# TYPE linkreport_link_transmit_bytes_total counter
linkreport_link_transmit_bytes_total{netns="4026531833",device="veth1a2b"} 400
# HELP linkreport_link_receive_packets_total Packets the link received.
# TYPE linkreport_link_receive_packets_total counter
linkreport_link_receive_packets_total{netns="4026531833",device="veth1a2b"} 3
# HELP linkreport_link_transmit_packets_total Packets the link sent.
# TYPE linkreport_link_transmit_packets_total counter
linkreport_link_transmit_packets_total{netns="4026531833",device="veth1a2b"} 4
# HELP linkreport_link_receive_errors_total Receive errors of the link.
# TYPE linkreport_link_receive_errors_total counter
linkreport_link_receive_errors_total{netns="4026531833",device="veth1a2b"} 1
# HELP linkreport_link_transmit_errors_total Transmit errors of the link.
# TYPE linkreport_link_transmit_errors_total counter
linkreport_link_transmit_errors_total{netns="4026531833",device="veth1a2b"} 0
# HELP linkreport_link_receive_dropped_total Received packets the link dropped.
# TYPE linkreport_link_receive_dropped_total counter
linkreport_link_receive_dropped_total{netns="4026531833",device="veth1a2b"} 5
# HELP linkreport_link_transmit_dropped_total Packets to send that the link dropped.
# TYPE linkreport_link_transmit_dropped_total counter
linkreport_link_transmit_dropped_total{netns="4026531833",device="veth1a2b"} 6
# HELP linkreport_findings Faults the reading proves, by kind (as --check lists them).
# TYPE linkreport_findings gauge
linkreport_findings{kind="dangling-veth"} 0
linkreport_findings{kind="duplicate-address"} 0
linkreport_findings{kind="duplicate-mac"} 0
linkreport_findings{kind="leaked-namespace"} 0
linkreport_findings{kind="mtu-mismatch"} 0
linkreport_findings{kind="peer-down"} 1
linkreport_findings{kind="stale-cni-result"} 0
linkreport_findings{kind="stale-ipam-lease"} 0
# HELP linkreport_findings_withheld Kinds of finding not looked for, since some holder of a namespace was not seen.
# TYPE linkreport_findings_withheld gauge
# HELP linkreport_not_shown What could not be read, by kind and reason, and how often.
# TYPE linkreport_not_shown gauge
# HELP linkreport_last_success_timestamp_seconds When the reading of this file ended, in seconds since the epoch.
# TYPE linkreport_last_success_timestamp_seconds gauge
linkreport_last_success_timestamp_seconds 1798848000
# HELP linkreport_build_info The version of linkreport-all.
# TYPE linkreport_build_info gauge
linkreport_build_info{version="0.1.0"} 1
# HELP linkreport_report_complete 1 when everything was read, 0 for a partial report.
# TYPE linkreport_report_complete gauge
linkreport_report_complete 1
)";

TEST(PrometheusReportTest, SmallHostExactly) {
    std::string expected(smallHostMetrics);
    expected.replace(expected.find("WEBID"), 5, webId);
    EXPECT_EQ(metricsOf(smallHost().model(), {.timeSeconds = 1798848000, .version = "0.1.0"}),
              expected);
}

// One sample line, its label values unescaped as the format says.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string value;
};

// Parses the exposition strictly: HELP then TYPE before each family's
// samples, each family once and contiguous, label values in quotes with
// only \\, \" and \n escaped, a value and no timestamp after them.
std::vector<Sample> parseExposition(const std::string& text) {
    std::vector<Sample> samples;
    std::set<std::string> families;
    std::string family;
    std::istringstream lines(text);
    std::string line;
    EXPECT_TRUE(text.ends_with('\n'));
    while (std::getline(lines, line)) {
        if (line.starts_with("# HELP ")) {
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(families.insert(family).second) << "second HELP for " << family;
            EXPECT_TRUE(family.starts_with("linkreport_")) << family;
            std::string type;
            EXPECT_TRUE(std::getline(lines, type));
            EXPECT_TRUE(type == "# TYPE " + family + " gauge" ||
                        type == "# TYPE " + family + " counter")
                << type;
            continue;
        }
        Sample sample;
        std::size_t at = line.find_first_of("{ ");
        sample.name = line.substr(0, at);
        EXPECT_EQ(sample.name, family) << line;
        if (at != std::string::npos && line[at] == '{') {
            ++at;
            while (line[at] != '}') {
                const std::size_t equals = line.find("=\"", at);
                EXPECT_NE(equals, std::string::npos) << line;
                if (equals == std::string::npos) return samples;
                const std::string label = line.substr(at, equals - at);
                std::string value;
                for (at = equals + 2; line[at] != '"'; ++at) {
                    if (line[at] == '\\') {
                        ++at;
                        EXPECT_TRUE(line[at] == '\\' || line[at] == '"' || line[at] == 'n') << line;
                        value.push_back(line[at] == 'n' ? '\n' : line[at]);
                    } else {
                        value.push_back(line[at]);
                    }
                }
                EXPECT_TRUE(sample.labels.emplace(label, value).second) << line;
                ++at;
                if (line[at] == ',') ++at;
            }
            ++at;
        }
        EXPECT_EQ(line[at], ' ') << line;
        sample.value = line.substr(at + 1);
        EXPECT_EQ(sample.value.find(' '), std::string::npos) << "a timestamp: " << line;
        EXPECT_FALSE(sample.value.empty()) << line;
        samples.push_back(std::move(sample));
    }
    return samples;
}

// What promtool check metrics says of `text`.
std::string promtoolFindings(const std::string& text) {
    char path[] = "/tmp/linkreport-metrics-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    const testing::ShellResult result =
        testing::runShell(std::string("promtool check metrics < ") + path + " 2>&1");
    ::unlink(path);
    return result.output + (result.waitStatus == 0 ? "" : "(promtool failed)");
}

// What a label reads back as: the raw name, but each byte outside a
// well-formed UTF-8 sequence as the four characters \xHH.
std::string labelForm(const std::string& raw) {
    std::string text;
    for (std::size_t at = 0; at < raw.size();) {
        const styling::Utf8Sequence sequence = styling::decodeUtf8(raw, at);
        if (sequence.length == 0) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(raw[at]));
            text += hex;
            ++at;
        } else {
            text.append(raw, at, sequence.length);
            at += sequence.length;
        }
    }
    return text;
}

// Every hostile name as a link, a path and an owner.
Host hostileHost() {
    Host h;
    NetworkNamespace& here = h.space(4026531840, true);
    here.mountPaths.push_back({"/run/netns/" + hostileNames[0], std::nullopt});
    std::vector<Owner> hostile;
    for (std::size_t i = 0; i < hostileNames.size(); ++i) {
        h.link(veth(static_cast<std::int64_t>(i) + 2, hostileNames[i], 100, 0), {},
               pairing::PeerInNamespace{hostileNames[hostileNames.size() - 1 - i], 4026532001});
    }
    NetworkNamespace& far = h.space(4026532001);
    far.mountPaths.push_back({hostileNames[9], std::nullopt});
    for (const std::string& name : hostileNames) {
        hostile.push_back(
            Owner{.kind = Owner::Kind::podman, .id = std::string(64, 'b'), .name = name});
    }
    h.last().owners = hostile;
    return h;
}

std::string hostileHostMetrics() {
    const Host h = hostileHost();
    return metricsOf(h.model());
}

// Every label holds the name as the kernel or the runtime gives it, so
// that a join with the node exporter's device label works for any name:
// only the exposition format's escapes, and \xHH for the bytes that are
// not UTF-8.
TEST(PrometheusReportTest, HostileNamesReadBackRaw) {
    const std::string text = hostileHostMetrics();
    const std::vector<Sample> samples = parseExposition(text);
    std::vector<std::string> links;
    std::vector<std::string> owners;
    for (const Sample& sample : samples) {
        if (sample.name == "linkreport_link_info") {
            links.push_back(sample.labels.at("device"));
            EXPECT_EQ(sample.labels.at("peer_owner"), labelForm(hostileNames[0]));
            EXPECT_EQ(sample.labels.at("peer_owner_kind"), "podman");
        }
        if (sample.name == "linkreport_owner_info") owners.push_back(sample.labels.at("name"));
        if (sample.name == "linkreport_namespace_info" && sample.labels.at("current") == "true") {
            EXPECT_EQ(sample.labels.at("path"), labelForm("/run/netns/" + hostileNames[0]));
        }
    }
    ASSERT_EQ(links.size(), hostileNames.size());
    ASSERT_EQ(owners.size(), hostileNames.size());
    for (std::size_t i = 0; i < hostileNames.size(); ++i) {
        EXPECT_EQ(links[i], labelForm(hostileNames[i]));
        EXPECT_EQ(owners[i], labelForm(hostileNames[i]));
    }
    // Written as bytes: a zero-width space raw, a stray byte as \\xff.
    EXPECT_NE(text.find("device=\"zw\xe2\x80\x8b\""), std::string::npos);
    EXPECT_NE(text.find(R"(device="bad\\xff\\xfe")"), std::string::npos);
    EXPECT_NE(text.find(R"(device="back\\slash")"), std::string::npos);
    EXPECT_NE(text.find(R"(device="q\"uote")"), std::string::npos);
}

struct PartialCase {
    const char* name;
    void (*spoil)(Host&);
    // The not-shown series expected, as "what/reason count".
    std::vector<std::string> notShown;

    friend void PrintTo(const PartialCase& c, std::ostream* out) { *out << c.name; }
};

const PartialCase partialCases[] = {
    {"Whole", [](Host&) {}, {}},
    {"UnreadProcesses",
     [](Host& h) {
         h.discovery.uninspected.processes = {{EACCES, 3}, {ESRCH, 1}};
         h.discovery.uninspected.mounts = {{EACCES, 2}};
     },
     {"mounts/permission denied 2", "processes/no such process 1",
      "processes/permission denied 3"}},
    {"MountTablesPastBudget",
     [](Host& h) { h.discovery.uninspected.mountTablesPastBudget = 4; },
     {"mount-budget/past the 64 MiB read budget 4"}},
    {"NamespaceNotEntered",
     [](Host& h) {
         h.reading.namespaces[1].enterError = EPERM;
         h.reading.namespaces[1].dump = {};
         h.reading.namespaces[1].remotePeers.clear();
     },
     {"namespaces/operation not permitted 1"}},
    {"LinksAndAddressesNotListed",
     [](Host& h) {
         h.reading.namespaces[1].dump.links.error = rtnetlink::QueryError{.text = "gone"};
         h.reading.namespaces[0].dump.addresses.error = rtnetlink::QueryError{.text = "cut"};
     },
     {"addresses/cut 1", "links/gone 1"}},
    {"DiscoveryFailed",
     [](Host& h) { h.discovery.error = EMFILE; },
     {"discovery/too many open files 1"}},
};

class PrometheusPartialTest : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PrometheusPartialTest, SaysSoAsTheExitStatusDoes) {
    const PartialCase& c = GetParam();
    Host h = smallHost();
    c.spoil(h);

    const std::string text = metricsOf(h.model());
    EXPECT_EQ(h.model().exitStatus, c.notShown.empty() ? exitWhole : exitPartial);

    std::vector<std::string> notShown;
    std::string complete;
    for (const Sample& sample : parseExposition(text)) {
        if (sample.name == "linkreport_not_shown") {
            notShown.push_back(sample.labels.at("what") + "/" + sample.labels.at("reason") + " " +
                               sample.value);
        }
        if (sample.name == "linkreport_report_complete") complete = sample.value;
    }
    EXPECT_EQ(notShown, c.notShown);
    // The same verdict as the exit status, which every writer's run ends with.
    EXPECT_EQ(complete, c.notShown.empty() ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(Table, PrometheusPartialTest, ::testing::ValuesIn(partialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The count the header promises: for N containers, each in a namespace of
// its own with a loopback and a veth to the host, plus the host's loopback
// and bridge, 2 series a namespace, 1 an owner, 6 a link, 8 more a link
// whose counters were read (here, the veths), and 11 more (a series for each
// kind of finding, whether the report is complete, when and by which
// version it was written).
TEST(PrometheusReportTest, SeriesGrowLinearlyWithContainers) {
    for (const std::size_t containers : {0U, 1U, 10U, 100U}) {
        Host h;
        h.space(4026531840, true);
        h.link(loopback);
        h.link({.index = 2, .name = "docker0", .mtu = 1500, .up = true, .kind = "bridge"});
        for (std::size_t i = 0; i < containers; ++i) {
            h.link(veth(static_cast<std::int64_t>(i) + 3, "veth" + std::to_string(i), 2, 0))
                .counters = rtnetlink::LinkCounters{};
        }
        for (std::size_t i = 0; i < containers; ++i) {
            h.space(4026532000 + i);
            h.last().owners = {Owner{.kind = Owner::Kind::docker,
                                     .id = std::string(64, 'c'),
                                     .name = "c" + std::to_string(i)}};
            h.link(loopback);
            h.link(veth(2, "eth0", static_cast<std::int64_t>(i) + 3, 0)).counters =
                rtnetlink::LinkCounters{};
        }
        std::size_t series = 0;
        for (const Sample& sample : parseExposition(metricsOf(h.model()))) {
            (void)sample;
            ++series;
        }
        const std::size_t namespaces = containers + 1;
        const std::size_t links = 2 + 3 * containers;
        const std::size_t counted = 2 * containers;
        EXPECT_EQ(series, 2 * namespaces + containers + 6 * links + 8 * counted + 11) << containers;
    }
}

// --max-links cuts every namespace but the program's own, in each family,
// and counts what went.
TEST(PrometheusReportTest, LinksPastTheLimitAreCountedNotShown) {
    Host h = smallHost();
    h.maxLinks = 1;
    std::set<std::string> devices;
    std::vector<std::string> notShown;
    for (const Sample& sample : parseExposition(metricsOf(h.model()))) {
        if (sample.labels.contains("device")) {
            devices.insert(sample.labels.at("netns") + "/" + sample.labels.at("device"));
        }
        if (sample.name == "linkreport_not_shown") {
            notShown.push_back(sample.labels.at("what") + "/" + sample.labels.at("reason") + " " +
                               sample.value);
        }
    }
    EXPECT_EQ(devices,
              (std::set<std::string>{"4026531833/lo", "4026531833/br0", "4026531833/veth1a2b",
                                     "4026531833/pa", "4026531833/pb", "4026532301/lo"}));
    EXPECT_EQ(notShown,
              std::vector<std::string>{"link-limit/past the limit of 1 links a namespace 1"});
}

struct PeerOwnerCase {
    const char* name;
    // The owners of the host's namespace and of the container's.
    std::vector<Owner> hostOwners;
    std::vector<Owner> farOwners;
    // peer_owner_kind/peer_owner of the host's veth, then of the container's.
    std::string hostEnd;
    std::string farEnd;

    friend void PrintTo(const PeerOwnerCase& c, std::ostream* out) { *out << c.name; }
};

const PeerOwnerCase peerOwnerCases[] = {
    // A host-network container is not the far end of a container's veth.
    {"HostNetworkContainer",
     {Owner{.kind = Owner::Kind::docker, .id = std::string(64, 'f'), .name = "hostnet"}},
     {Owner{.kind = Owner::Kind::docker, .id = webId, .name = "web"}},
     "docker/web",
     "/"},
    {"NoNameShortId",
     {},
     {Owner{.kind = Owner::Kind::docker, .id = webId}},
     "docker/aaaaaaaaaaaa",
     "/"},
    // Pods of one name in two Kubernetes namespaces stay apart.
    {"PodAfterItsNamespace",
     {},
     {Owner{.kind = Owner::Kind::kubernetesPod, .name = "api", .uid = "u1", .podNamespace = "shop"},
      Owner{.kind = Owner::Kind::containerd, .id = webId, .name = "app", .podNamespace = "shop"}},
     "kubernetes-pod/shop/api",
     "/"},
    {"PodByUid",
     {},
     {Owner{.kind = Owner::Kind::kubernetesPod, .uid = "0b1c"}},
     "kubernetes-pod/0b1c",
     "/"},
};

class PrometheusPeerOwnerTest : public ::testing::TestWithParam<PeerOwnerCase> {};

TEST_P(PrometheusPeerOwnerTest, IsTheFarNamespacesFirstOwnerButTheProgramsOwn) {
    const PeerOwnerCase& c = GetParam();
    Host h = smallHost();
    h.reading.namespaces[0].owners = c.hostOwners;
    h.reading.namespaces[1].owners = c.farOwners;
    std::map<std::string, std::string> peers;
    for (const Sample& sample : parseExposition(metricsOf(h.model()))) {
        if (sample.name != "linkreport_link_info" || sample.labels.at("kind") != "veth") continue;
        peers[sample.labels.at("device")] =
            sample.labels.at("peer_owner_kind") + "/" + sample.labels.at("peer_owner");
    }
    EXPECT_EQ(peers["veth1a2b"], c.hostEnd);
    EXPECT_EQ(peers["eth0"], c.farEnd);
    // A veth with both ends in the program's own namespace has no owner.
    EXPECT_EQ(peers["pa"], "/");
}

INSTANTIATE_TEST_SUITE_P(Table, PrometheusPeerOwnerTest, ::testing::ValuesIn(peerOwnerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each kind counted, and the kinds that need every holder seen left out
// where some process was not.
TEST(PrometheusReportTest, FindingsByKind) {
    for (const bool withheld : {false, true}) {
        Host h = smallHost();
        // A socket that could not be copied may hold any namespace.
        if (withheld) h.discovery.uninspected.sockets[EPERM] = 1;
        HostModel model = h.model();
        model.findings.found = {{.kind = findings::FindingKind::mtuMismatch},
                                {.kind = findings::FindingKind::mtuMismatch},
                                {.kind = findings::FindingKind::peerDown}};
        std::vector<std::string> kinds;
        std::vector<std::string> withheldKinds;
        for (const Sample& sample : parseExposition(metricsOf(model))) {
            if (sample.name == "linkreport_findings")
                kinds.push_back(sample.labels.at("kind") + " " + sample.value);
            if (sample.name == "linkreport_findings_withheld")
                withheldKinds.push_back(sample.labels.at("kind") + " " + sample.value);
        }
        // Every kind has a series in one of the two families.
        EXPECT_EQ(kinds.size() + withheldKinds.size(), 8U);
        if (withheld) {
            EXPECT_EQ(kinds, (std::vector<std::string>{"duplicate-address 0", "duplicate-mac 0",
                                                       "mtu-mismatch 2", "peer-down 1"}));
            EXPECT_EQ(withheldKinds,
                      (std::vector<std::string>{"dangling-veth 1", "leaked-namespace 1",
                                                "stale-cni-result 1", "stale-ipam-lease 1"}));
        } else {
            EXPECT_EQ(withheldKinds, std::vector<std::string>{});
            EXPECT_EQ(kinds, (std::vector<std::string>{
                                 "dangling-veth 0", "duplicate-address 0", "duplicate-mac 0",
                                 "leaked-namespace 0", "mtu-mismatch 2", "peer-down 1",
                                 "stale-cni-result 0", "stale-ipam-lease 0"}));
        }
    }
}

TEST(PrometheusReportTest, OutOfMemoryExpositionIsValidAndIncomplete) {
    const int fd = ::memfd_create("metrics", MFD_CLOEXEC);
    writeOutOfMemoryMetrics(fd);
    const std::string text = testing::readAll(fd);
    ::close(fd);
    const std::vector<Sample> samples = parseExposition(text);
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].name, "linkreport_report_complete");
    EXPECT_EQ(samples[0].value, "0");
}

// A descriptor that takes no write: the out-of-memory exposition says so,
// for the status 4 that main gives it.
TEST(PrometheusReportTest, OutOfMemoryExpositionReturnsTheWriteError) {
    const int fd = ::memfd_create("metrics", MFD_CLOEXEC);
    const int readOnly =
        ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_EQ(writeOutOfMemoryMetrics(readOnly), EBADF);
    ::close(readOnly);
    ::close(fd);
}

// promtool check metrics, Prometheus's own linter, finds nothing to say of
// any of the expositions above.
TEST(PrometheusReportTest, PromtoolFindsNothing) {
    if (::access("/usr/bin/promtool", X_OK) != 0) {
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus)";
    }
    HostModel withFinding = smallHost().model();
    withFinding.findings.found = {{.kind = findings::FindingKind::mtuMismatch}};
    std::vector<std::string> texts{hostileHostMetrics(), metricsOf(withFinding)};
    for (const PartialCase& c : partialCases) {
        Host h = smallHost();
        c.spoil(h);
        texts.push_back(metricsOf(h.model()));
    }
    const int fd = ::memfd_create("metrics", MFD_CLOEXEC);
    writeOutOfMemoryMetrics(fd);
    texts.push_back(testing::readAll(fd));
    ::close(fd);
    for (const std::string& text : texts)
        EXPECT_EQ(promtoolFindings(text), "") << text;
}

}  // namespace
}  // namespace linkreport::hostreport

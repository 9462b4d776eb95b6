// SPDX-License-Identifier: MIT
// The --dot graph over hand-built models: a node per link, an edge per
// pair, master and parent, colour for what is down or found, and a graph
// that Graphviz's dot accepts whatever the names.

#include "hostreport/dot_report.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "hand_reading.h"
#include "host_harness.h"
#include "hostmodel/host_model.h"
#include "hostreport/selection.h"

namespace linkreport::hostreport {
namespace {

using namespace hand;
using owners::Owner;

Host pairedHost() {
    Host host;
    host.space(4026531840, true);
    host.linkIn(0, {.index = 1, .name = "lo", .mtu = 65536, .up = true});
    host.space(4026532001).processCount = 1;
    host.last().owners = {
        Owner{.kind = Owner::Kind::docker, .id = std::string(64, 'b'), .name = "web"}};
    host.linkIn(1, {.index = 1, .name = "lo", .mtu = 65536, .up = true});
    host.space(4026532002).processCount = 1;
    host.last().owners = {Owner{.kind = Owner::Kind::lxc, .name = "build"}};
    const End bridge = host.bridge(0, "br0");
    const auto [hostWeb, web] = host.veth(0, "vethweb", 1, "eth0");
    const auto [hostLxc, lxc] = host.veth(0, "vethlxc", 2, "eth0", false);
    host.enslave(hostWeb, bridge);
    host.enslave(hostLxc, bridge);
    host.address(web, "10.0.0.2");
    return host;
}

std::string dotOf(const HostModel& model, Loopbacks loopbacks = Loopbacks::left,
                  const Shown* shown = nullptr) {
    const int fd = ::memfd_create("dot", MFD_CLOEXEC);
    EXPECT_EQ(writeHostDot(model, fd, loopbacks, shown), 0);
    std::string bytes = testing::readAll(fd);
    ::close(fd);
    return bytes;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The link nodes the graph defines.
std::size_t nodes(const std::string& graph) {
    std::size_t n = 0;
    std::istringstream in(graph);
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, 2, "\"l") == 0 &&
            line.find(" -- ") == std::string::npos)
            ++n;
    }
    return n;
}

// What `dot -Tsvg` makes of `graph`; none where dot is not installed.
std::optional<std::string> svgOf(const std::string& graph) {
    // NOLINTNEXTLINE(cert-env33-c): the test runs Graphviz's own dot, found on PATH.
    if (std::system("command -v dot >/dev/null 2>&1") != 0) return std::nullopt;
    const std::string path = "/tmp/linkreport-dot-" + std::to_string(::getpid()) + ".gv";
    std::ofstream(path, std::ios::binary) << graph;
    std::string svg;
    // NOLINTNEXTLINE(cert-env33-c): the path is the test's own file name.
    FILE* pipe = ::popen(("dot -Tsvg " + path + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "dot could not be started";
        return svg;
    }
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        svg.append(buffer, got);
    const int status = ::pclose(pipe);
    ::unlink(path.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << svg << "\n" << graph;
    return svg;
}

TEST(DotReportTest, ANodePerLinkAndAnEdgePerPairMasterAndParent) {
    const std::string graph = dotOf(pairedHost().model());
    EXPECT_TRUE(graph.starts_with("graph linkreport {\n")) << graph;
    EXPECT_TRUE(graph.ends_with("}\n")) << graph;
    EXPECT_EQ(nodes(graph), 5U) << graph;  // br0, two veths, two eth0
    EXPECT_EQ(count(graph, "label=\"veth\""), 2U) << graph;
    EXPECT_EQ(count(graph, "label=\"master\""), 2U) << graph;
    EXPECT_NE(
        graph.find("label=\"network namespace 4026532001\\nDocker container web (bbbbbbbbbbbb)\""),
        std::string::npos)
        << graph;
    EXPECT_NE(graph.find("\"l1_1\" [label=\"eth0\\nUNKNOWN veth\\n10.0.0.2/32\"]"),
              std::string::npos)
        << graph;
    // The bridge and its ports are one group.
    EXPECT_NE(graph.find("subgraph \"cluster_0_1\""), std::string::npos) << graph;
    if (const auto svg = svgOf(graph)) {
        EXPECT_EQ(count(*svg, "class=\"node\""), 5U);
        EXPECT_EQ(count(*svg, "class=\"edge\""), 4U);
    }
}

TEST(DotReportTest, LoopbacksOnlyWhenAsked) {
    const HostModel model = pairedHost().model();
    EXPECT_EQ(count(dotOf(model), "[label=\"lo\\n"), 0U);
    EXPECT_EQ(count(dotOf(model, Loopbacks::drawn), "[label=\"lo\\n"), 2U);
}

TEST(DotReportTest, DownLinksAndFindingsStandOutAndTheFindingsAreInTheLegend) {
    Host host = pairedHost();
    host.at({1, 1}).mtu = 1400;
    const HostModel model = host.model();
    ASSERT_FALSE(model.findings.found.empty());
    const std::string graph = dotOf(model);
    EXPECT_NE(graph.find("color=\"red\""), std::string::npos) << graph;
    EXPECT_NE(graph.find("color=\"darkorange\""), std::string::npos) << graph;
    EXPECT_NE(graph.find("\"legend\" [shape=note"), std::string::npos) << graph;
    EXPECT_NE(graph.find("[1] mtu-mismatch: "), std::string::npos) << graph;
    if (const auto svg = svgOf(graph)) {
        EXPECT_NE(svg->find("[1] mtu&#45;mismatch"), std::string::npos) << *svg;
    }
}

TEST(DotReportTest, AnyNameMakesAValidGraph) {
    Host host;
    host.space(4026531840, true);
    host.heldSpace(4026532001, 1, {"/run/netns/\"}\n\\"});
    host.last().owners = {
        Owner{.kind = Owner::Kind::docker, .id = std::string(64, 'c'), .name = "x\"];} y"}};
    std::size_t links = 0;
    for (const std::string& name : hostileNames) {
        host.veth(0, name, 1, name + "\"];--");
        links += 2;
    }
    host.bridge(0, "br\\\"0");
    ++links;
    const std::string graph = dotOf(host.model());
    for (const char c : graph)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
    const auto svg = svgOf(graph);
    if (!svg) GTEST_SKIP() << "Graphviz's dot is not installed";
    EXPECT_EQ(count(*svg, "class=\"node\""), links);
    EXPECT_EQ(count(*svg, "class=\"edge\""), hostileNames.size());
}

TEST(DotReportTest, ASelectionDrawsItsLinksAndTheirFarEnds) {
    const HostModel model = pairedHost().model();
    const Shown shown = shownOf(model, {.owner = "build"});
    const std::string graph = dotOf(model, Loopbacks::left, &shown);
    EXPECT_EQ(nodes(graph), 2U) << graph;
    EXPECT_EQ(count(graph, "label=\"veth\""), 1U) << graph;
    if (const auto svg = svgOf(graph)) {
        EXPECT_EQ(count(*svg, "class=\"node\""), 2U);
    }
}

TEST(DotReportTest, IsAViewOfTheModelAlone) {
    const Host host = pairedHost();
    EXPECT_EQ(dotOf(host.model()), dotOf(host.model()));
}

}  // namespace
}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// The brief view and the selection over hand-built models: the columns,
// the far ends named on both sides, colour, hostile names, and what each
// criterion selects.

#include "hostreport/brief_report.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "hand_reading.h"
#include "host_harness.h"
#include "hostmodel/host_model.h"
#include "hostreport/json_report.h"
#include "hostreport/selection.h"
#include "hostreport/text_report.h"
#include "report/report.h"
#include "rtnetlink/query_error.h"
#include "styling/colour_profile.h"

namespace linkreport::hostreport {
namespace {

using namespace hand;
using owners::Owner;
using styling::ColourProfile;

const std::string webId = "1b15d7c7d66d" + std::string(52, 'a');

// The current namespace with a bridge, a pod and a Docker container each
// joined to it by a veth pair, and an LXC container's namespace.
Host bridgedHost() {
    Host host;
    host.space(4026531840, true);
    host.space(4026532001).processCount = 1;
    host.last().owners = {Owner{.kind = Owner::Kind::docker, .id = webId, .name = "web"}};
    host.space(4026532002).processCount = 1;
    host.last().owners = {Owner{.kind = Owner::Kind::kubernetesPod,
                                .name = "nginx",
                                .uid = "0c4f9e2a-1111",
                                .podNamespace = "default"}};
    host.space(4026532003).processCount = 1;
    host.last().owners = {Owner{.kind = Owner::Kind::lxc, .name = "build"}};
    const End bridge = host.bridge(0, "docker0");
    host.address(bridge, "172.17.0.1");
    const auto [hostWeb, web] = host.veth(0, "veth1a2b", 1, "eth0");
    const auto [hostPod, pod] = host.veth(0, "vethpod", 2, "eth0");
    host.enslave(hostWeb, bridge);
    host.enslave(hostPod, bridge);
    host.address(web, "172.17.0.2");
    host.address(pod, "172.17.0.3");
    host.address(pod, "fd00::3");
    host.linkIn(3, {.index = 7, .name = "lo", .up = false});
    for (auto& space : host.reading.namespaces) {
        for (auto& link : space.dump.links.links)
            link.operState = link.up ? 6 : 2;
    }
    return host;
}

std::string written(const std::function<int(int)>& write) {
    const int fd = ::memfd_create("brief", MFD_CLOEXEC);
    EXPECT_EQ(write(fd), 0);
    std::string bytes = testing::readAll(fd);
    ::close(fd);
    return bytes;
}

std::string brief(const HostModel& model, BriefHeader header = BriefHeader::no,
                  ColourProfile profile = ColourProfile::Plain, const Shown* shown = nullptr) {
    return written([&](int fd) {
        return writeHostBrief(model, report::reportStyles(), fd, header, profile, shown);
    });
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

const std::string webLabel = "Docker container web (1b15d7c7d66d)";
const std::string podLabel = "Kubernetes pod default/nginx (uid 0c4f9e2a-1111)";

TEST(BriefReportTest, OneAlignedLinePerLinkInTheReportsOrder) {
    const std::string text = brief(bridgedHost().model());
    // The widest namespace, link, state, master and far end set each column.
    const std::string expected =
        "current                                           docker0   UP" + std::string(68, ' ') +
        "172.17.0.1/32\n" +
        "current                                           veth1a2b  UP    docker0  eth0@" +
        webLabel + "\n" +
        "current                                           vethpod   UP    docker0  eth0@" +
        podLabel + "\n" + webLabel + "               eth0      UP             veth1a2b@current" +
        std::string(39, ' ') + "172.17.0.2/32\n" + podLabel +
        "  eth0      UP             vethpod@current" + std::string(40, ' ') +
        "172.17.0.3/32 fd00::3/128\n"
        "LXC container build                               lo        DOWN\n";
    EXPECT_EQ(text, expected);
}

TEST(BriefReportTest, ColumnNamesOnlyWhenAsked) {
    const HostModel model = bridgedHost().model();
    const std::vector<std::string> plain = linesOf(brief(model));
    const std::vector<std::string> headed = linesOf(brief(model, BriefHeader::yes));
    ASSERT_EQ(headed.size(), plain.size() + 1);
    EXPECT_TRUE(headed[0].starts_with("NAMESPACE  ")) << headed[0];
    EXPECT_NE(headed[0].find("LINK"), std::string::npos);
    EXPECT_NE(headed[0].find("ADDRESSES"), std::string::npos);
    // The header is as wide as the widest namespace.
    EXPECT_EQ(headed[0].find("LINK"), headed[1].find("docker0"));
}

TEST(BriefReportTest, GrepForAnOwnerGivesBothSidesOfItsVeths) {
    for (const std::string& word : {std::string("web"), std::string("nginx")}) {
        std::vector<std::string> hits;
        for (const std::string& line : linesOf(brief(bridgedHost().model()))) {
            if (line.find(word) != std::string::npos) hits.push_back(line);
        }
        ASSERT_EQ(hits.size(), 2U) << word;
        EXPECT_TRUE(hits[0].starts_with("current ")) << hits[0];
        EXPECT_NE(hits[1].find("@current"), std::string::npos) << hits[1];
    }
}

TEST(BriefReportTest, OwnersStateAndNamesAreColouredInATerminal) {
    const std::string text = brief(bridgedHost().model(), BriefHeader::yes, ColourProfile::Ansi256);
    EXPECT_TRUE(text.starts_with("\x1b[1mNAMESPACE\x1b[0m  ")) << text;
    EXPECT_NE(text.find("\x1b[38;5;178m" + webLabel + "\x1b[0m  "), std::string::npos) << text;
    EXPECT_NE(text.find("eth0@\x1b[38;5;178m" + webLabel + "\x1b[0m\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\x1b[1;38;5;63mveth1a2b\x1b[0m  \x1b[38;5;42mUP\x1b[0m"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\x1b[38;5;196mDOWN\x1b[0m\n"), std::string::npos) << text;
}

TEST(BriefReportTest, TheFullViewColoursTheOwnerLineToo) {
    const HostModel model = bridgedHost().model();
    const std::string text = written([&](int fd) {
        return writeHostReport(model, report::reportStyles(), fd, ColourProfile::Ansi256);
    });
    EXPECT_NE(text.find("\n  \x1b[38;5;178m" + webLabel + "\x1b[0m\n"), std::string::npos) << text;
    const std::string plain = written([&](int fd) {
        return writeHostReport(model, report::reportStyles(), fd, ColourProfile::Plain);
    });
    EXPECT_NE(plain.find("\n  " + webLabel + "\n"), std::string::npos) << plain;
}

TEST(BriefReportTest, HostileNamesAreEscapedAndEachLinkIsOneLine) {
    Host host;
    host.space(4026531840, true);
    host.heldSpace(4026532001, 1, {"/run/netns/a\nb"});
    for (const std::string& name : hostileNames)
        host.veth(0, name, 1, name + "-peer");
    const HostModel model = host.model();
    const std::string text = brief(model);
    const std::vector<std::string> lines = linesOf(text);
    EXPECT_EQ(lines.size(), 2 * hostileNames.size()) << text;
    for (const char c : text)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("a\\x1b[31mb  "), std::string::npos) << text;
    EXPECT_NE(text.find("@/run/netns/a\\x0ab"), std::string::npos) << text;
}

TEST(BriefReportTest, WhatCouldNotBeReadIsALineOfItsNamespaceAndTheClosingLinesEndIt) {
    Host host = bridgedHost();
    host.reading.namespaces[3].enterError = EPERM;
    host.reading.namespaces[2].dump.addresses.error = rtnetlink::systemError(EIO);
    host.discovery.uninspected.mounts = {{EACCES, 2}};
    const HostModel model = host.model();
    const std::string text = brief(model);
    EXPECT_NE(text.find("LXC container build                               Error entering "
                        "namespace: operation not permitted\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(podLabel + "  Error getting addresses: input/output error\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(
        text.ends_with("Not shown: any network namespaces behind 2 mounts or mount "
                       "tables that could not be read (permission denied)\n"))
        << text;
    EXPECT_EQ(model.exitStatus, 1);
}

// What each selection shows, as "NAMESPACE LINK" of every brief line.
struct SelectionCase {
    const char* name;
    Selection selection;
    bool matched;
    std::vector<std::string> shown;

    friend void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.name; }
};

const SelectionCase selectionCases[] = {
    {"OwnerName", {.owner = "web"}, true, {"current veth1a2b", webLabel + " eth0"}},
    {"OwnerIdPrefix", {.owner = "1b15d7"}, true, {"current veth1a2b", webLabel + " eth0"}},
    {"PodByNamespaceAndName",
     {.owner = "default/nginx"},
     true,
     {"current vethpod", podLabel + " eth0"}},
    {"PodUidPrefix", {.owner = "0c4f"}, true, {"current vethpod", podLabel + " eth0"}},
    {"LinkBringsItsFarEnds",
     {.link = "eth0"},
     true,
     {"current veth1a2b", "current vethpod", webLabel + " eth0", podLabel + " eth0"}},
    {"HostEnd", {.link = "veth1a2b"}, true, {"current veth1a2b", webLabel + " eth0"}},
    {"NetnsInode", {.netns = "4026532003"}, true, {"LXC container build lo"}},
    {"BothMustHold",
     {.owner = "web", .link = "eth0"},
     true,
     {"current veth1a2b", webLabel + " eth0"}},
    {"NoOwner", {.owner = "db"}, false, {}},
    {"NoLink", {.link = "eth9"}, false, {}},
    {"NoInode", {.netns = "17"}, false, {}},
    {"NotBothAtOnce", {.owner = "build", .link = "eth0"}, false, {}},
};

class SelectionTest : public ::testing::TestWithParam<SelectionCase> {};

// The first two columns of each line, single-spaced.
std::vector<std::string> namespaceAndLink(const std::string& text) {
    std::vector<std::string> shown;
    for (const std::string& line : linesOf(text)) {
        if (line.starts_with("Not shown:")) continue;
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string word; in >> word;)
            words.push_back(word);
        // Everything up to the link: the label's words, then the link.
        const std::size_t gap = line.find("  ");
        std::string label = line.substr(0, gap);
        std::istringstream rest(line.substr(gap));
        std::string link;
        rest >> link;
        shown.push_back(label.append(" ").append(link));
    }
    return shown;
}

TEST_P(SelectionTest, SelectsTheNamespacesAndLinksAndTheirFarEnds) {
    const SelectionCase& c = GetParam();
    const HostModel model = bridgedHost().model();
    const Shown shown = shownOf(model, c.selection);
    EXPECT_EQ(shown.matched, c.matched);
    EXPECT_EQ(namespaceAndLink(brief(model, BriefHeader::no, ColourProfile::Plain, &shown)),
              c.shown);
    // The text and the JSON show the same links.
    const std::string text = written([&](int fd) {
        return writeHostReport(model, report::reportStyles(), fd, ColourProfile::Plain, &shown);
    });
    const std::string json = written([&](int fd) {
        return writeHostJson(model, fd, {&c.selection, &shown});
    });
    EXPECT_NE(json.find(std::string(R"("matched":)") + (c.matched ? "true" : "false")),
              std::string::npos)
        << json;
    std::size_t blocks = 0;
    for (const std::string& line : linesOf(text))
        if (line.find(" 1500 UP") != std::string::npos || line.starts_with("lo ")) ++blocks;
    EXPECT_EQ(blocks, c.shown.size()) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, SelectionTest, ::testing::ValuesIn(selectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SelectionTest, ANamespaceThatCouldNotBeReadIsShownWhateverIsSelected) {
    Host host = bridgedHost();
    host.reading.namespaces[3].dump.links.error = rtnetlink::systemError(EIO);
    const HostModel model = host.model();
    const Selection selection{.owner = "web"};
    const Shown shown = shownOf(model, selection);
    const std::string text = brief(model, BriefHeader::no, ColourProfile::Plain, &shown);
    EXPECT_NE(text.find("LXC container build  "), std::string::npos) << text;
    EXPECT_NE(text.find("Error listing links: input/output error\n"), std::string::npos) << text;
    EXPECT_EQ(model.exitStatus, 1);
    const std::string json = written([&](int fd) {
        return writeHostJson(model, fd, {&selection, &shown});
    });
    EXPECT_NE(json.find(R"("selection":{"owner":"web","link":null,"netns":null,"matched":true})"),
              std::string::npos)
        << json;
}

TEST(SelectionTest, TheWholeDocumentHasNoSelectionMember) {
    const HostModel model = bridgedHost().model();
    const std::string json = written([&](int fd) { return writeHostJson(model, fd); });
    EXPECT_EQ(json.find("\"selection\""), std::string::npos);
}

}  // namespace
}  // namespace linkreport::hostreport

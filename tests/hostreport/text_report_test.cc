// SPDX-License-Identifier: MIT
#include "hostreport/text_report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "reading_fixture.h"
#include "support/fake_kernel.h"
#include "support/message_builder.h"
#include "support/scripted_report.h"

namespace linkreport::hostreport {
namespace {

using namespace linkreport::hostreport::fixture;

TEST_F(HostReportTest, HeaderIsBoldAndThePeerStyledAsTheLikelyPeer) {
    add(space(100, {{"/run/netns/h"}}, {{1, "init"}}, 1, true));
    add(space(200, {}, {{2, "a"}}, 1));
    scriptVisit(kernel, {remote(3, "veth-a", 2, 0)});
    scriptVisit(kernel, {remote(2, "eth0", 3, 0)}).reply(nsidAnswer(0));
    kernel.scriptExchange().reply(nsidAnswer(0));
    const std::string text = run(ColourProfile::Ansi256);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "\x1b[1mNetwork namespace 100, current, /run/netns/h: pid 1 (init)\x1b[0m\n");
    EXPECT_NE(text.find("   \x1b[38;5;33mPeer:\x1b[0m eth0 in network namespace 200\n"),
              std::string::npos)
        << text;
}

TEST_F(HostReportTest, SmallReportIsWrittenInOneWrite) {
    add(space(100, {}, {{1, "init"}}, 1, true));
    add(space(200, {}, {}, 0));
    discovery.uninspected.mounts = {{EACCES, 2}};
    scriptVisit(kernel, {link(1, "lo")}, {address(1, 127, 0, 0, 1)});
    scriptVisit(kernel, {link(1, "lo"), link(2, "eth0")});
    run();
    EXPECT_EQ(log.writes(),
              (std::vector<std::string>{
                  "Network namespace 100, current: pid 1 (init)\n" + plainLine("lo") +
                  "   127.0.0.1/24\n\n" + "Network namespace 200: no processes\n" +
                  plainLine("lo") + "\n" + plainLine("eth0") + "\n" +
                  "Not shown: any network namespaces behind 2 mounts or mount tables that could "
                  "not be read (permission denied)\n"}));
    EXPECT_EQ(status, 1);
}

TEST_F(HostReportTest, LargeReportIsWrittenInWholeSections) {
    constexpr std::size_t spaces = 40;
    constexpr std::int32_t linksEach = 100;
    std::vector<LinkFields> links;
    for (std::int32_t i = 1; i <= linksEach; ++i)
        links.push_back(link(i, "link" + std::to_string(i)));
    for (std::size_t i = 0; i < spaces; ++i) {
        add(space(100 + i, {}, {}, 0, i == 0));
        scriptVisit(kernel, links);
    }
    run();
    const auto& writes = log.writes();
    EXPECT_GT(writes.size(), 1U);
    EXPECT_LT(writes.size(), spaces);
    std::size_t sections = 0;
    for (const std::string& write : writes) {
        EXPECT_TRUE(write.starts_with("Network namespace ")) << write.substr(0, 40);
        EXPECT_TRUE(write.ends_with(plainLine("link100") + "\n"));
        for (std::size_t at = write.find("Network namespace "); at != std::string::npos;
             at = write.find("Network namespace ", at + 1))
            ++sections;
    }
    EXPECT_EQ(sections, spaces);
}
}  // namespace
}  // namespace linkreport::hostreport

// SPDX-License-Identifier: MIT
// Every view over one hand-built model: for each thing that can go unseen,
// the text, --json, --prometheus and --check each say every entry of the
// ledger, and each gives the same verdict as the model's exit status.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "hand_reading.h"
#include "host_harness.h"
#include "hostreport/check_report.h"
#include "hostreport/exit_status.h"
#include "hostreport/host_model.h"
#include "hostreport/json_report.h"
#include "hostreport/prometheus_report.h"
#include "hostreport/text_report.h"
#include "report/report.h"
#include "rtnetlink/query_error.h"
#include "styling/colour_profile.h"

namespace linkreport::hostreport {
namespace {

using namespace hand;

// What one ledger entry looks like in each view.
struct Forms {
    // A line of the text report, and of --check's.
    std::string text;
    // A part of the JSON document.
    std::string json;
    // The linkreport_not_shown sample.
    std::string metrics;
};

struct ViewCase {
    const char* name;
    void (*change)(Host&);
    std::vector<Forms> entries;
    // Besides the ledger: a part of each view, text and check alike.
    std::string text{};
    std::string json{};
    std::string metrics{};
    // --check's status: exitFinding, or exitWhole / exitUnknown as the
    // ledger says.
    int checkStatus = exitUnknown;

    friend void PrintTo(const ViewCase& c, std::ostream* out) { *out << c.name; }
};

// The current namespace and a container's, joined by a veth pair, each
// with a loopback: a whole report with no finding.
Host wholeHost() {
    Host host;
    host.space(4026531840, true);
    host.link(loopback);
    host.link(veth(4, "veth1a2b", 2, 0), {}, pairing::PeerInNamespace{"eth0", 4026532001});
    NetworkNamespace& container = host.space(4026532001);
    container.processCount = 1;
    container.lowestProcesses = {{7, "sleep"}};
    host.link(loopback);
    host.link(veth(2, "eth0", 4, 0), {}, pairing::PeerInNamespace{"veth1a2b", 4026531840});
    return host;
}

const std::string dockerId(64, 'd');

const ViewCase viewCases[] = {
    {"Whole", [](Host&) {}, {}, "", "\"notShown\":null", "linkreport_report_complete 1", exitWhole},
    {"SocketNotCopied",
     [](Host& h) { h.discovery.uninspected.sockets[EPERM] = 1; },
     {{"Not shown: any network namespaces held by 1 socket that could not be copied "
       "(operation not permitted)",
       R"({"what":"sockets","count":1,"error":"operation not permitted"})",
       R"(linkreport_not_shown{what="sockets",reason="operation not permitted"} 1)"}}},
    {"OwnerCgroupsNotVerified",
     [](Host& h) { h.reading.unnamedOwners.unverified[EACCES] = 2; },
     {{"Not shown: the names of 2 owners whose cgroups could not be verified (permission "
       "denied)",
       R"({"what":"owner-cgroups","count":2,"error":"permission denied"})",
       R"(linkreport_not_shown{what="owner-cgroups",reason="permission denied"} 2)"}}},
    {"OwnerFilesAndBudget",
     [](Host& h) {
         h.reading.unnamedOwners.unreadable[EMFILE] = 1;
         h.reading.unnamedOwners.pastBudget = 3;
     },
     {{"Not shown: the names of 1 owner whose runtime files could not be read (too many open "
       "files)",
       R"({"what":"owner-files","count":1,"error":"too many open files"})",
       R"(linkreport_not_shown{what="owner-files",reason="too many open files"} 1)"},
      {"Not shown: the names of 3 owners, past the 64 MiB read budget for runtime files",
       R"({"what":"owner-budget","count":3,"error":"past the 64 MiB read budget"})",
       R"(linkreport_not_shown{what="owner-budget",reason="past the 64 MiB read budget"} 3)"}}},
    {"ChildPidNamespace",
     [](Host& h) { h.discovery.childPidNamespace = true; },
     {{"Not shown: the processes of other PID namespaces (this program runs in a child PID "
       "namespace)",
       R"({"what":"pidNamespaces","count":1,"error":"this program runs in a child PID namespace"})",
       R"(linkreport_not_shown{what="pidNamespaces",reason="this program runs in a child PID namespace"} 1)"}}},
    // What trust decided reaches every view: a user's cgroup named like a
    // Docker container, and a container its runtime does not place here.
    {"UsersAndUnconfirmedOwners",
     [](Host& h) {
         h.reading.namespaces[1].owners = {
             {.kind = owners::Owner::Kind::docker, .id = dockerId, .name = "web", .user = 1000},
             {.kind = owners::Owner::Kind::docker, .id = std::string(64, 'e'), .confirmed = false},
         };
     },
     {},
     "  Docker container web (dddddddddddd) (user 1000)\n"
     "  Docker container eeeeeeeeeeee (unconfirmed)\n",
     R"("user":1000,"confirmed":true},{"kind":"docker")",
     R"(name="web",pod_namespace="",pod_name="",user="1000",confirmed="true"} 1)",
     exitWhole},
    // Only the program's own namespace has as many links as it holds.
    {"LinksPastTheLimit",
     [](Host& h) { h.maxLinks = 1; },
     {{"Not shown: 1 link of namespaces other than this program's own, past the limit of 1 "
       "links a namespace (--max-links)",
       R"({"what":"link-limit","count":1,"error":"past the limit of 1 links a namespace"})",
       R"(linkreport_not_shown{what="link-limit",reason="past the limit of 1 links a namespace"} 1)"}},
     "veth1a2b",
     "\"veth1a2b\"",
     R"(device="veth1a2b")"},
    {"CniFilesPastTheBudget",
     [](Host& h) { h.reading.cni.pastBudget = 2; },
     {{"Not shown: the stale-* findings of 2 CNI files, past the 64 MiB read budget for "
       "runtime files",
       R"({"what":"cni-budget","count":2,"error":"past the 64 MiB read budget"})",
       R"(linkreport_not_shown{what="cni-budget",reason="past the 64 MiB read budget"} 2)"}}},
    // A socket not copied may be what holds a runtime's namespace that no
    // process holds: no leaked-namespace, and --check cannot say 1.
    {"UncopiedSocketAndAnUnheldRuntimeNamespace",
     [](Host& h) {
         h.discovery.uninspected.sockets[EPERM] = 1;
         h.heldSpace(4026532002, 0, {"/run/netns/cni-4f1c7a2e"});
     },
     {{"Not shown: any network namespaces held by 1 socket that could not be copied "
       "(operation not permitted)",
       R"({"what":"sockets","count":1,"error":"operation not permitted"})",
       R"(linkreport_not_shown{what="sockets",reason="operation not permitted"} 1)"}},
     "Not shown: leaked-namespace, dangling-veth and stale-* findings",
     R"("findings":[],"withheldFindings":["dangling-veth","leaked-namespace","stale-cni-result","stale-ipam-lease"])",
     "linkreport_findings{kind=\"duplicate-address\"} 0\n"
     "linkreport_findings{kind=\"duplicate-mac\"} 0\n"
     "linkreport_findings{kind=\"mtu-mismatch\"} 0\n"
     "linkreport_findings{kind=\"peer-down\"} 0\n#"},
    // The same namespace with every holder seen is a leaked one.
    {"UnheldRuntimeNamespace",
     [](Host& h) { h.heldSpace(4026532002, 0, {"/run/netns/cni-4f1c7a2e"}); },
     {},
     "leaked-namespace: network namespace 4026532002, /run/netns/cni-4f1c7a2e, no process "
     "holds it",
     R"("withheldFindings":[])",
     "linkreport_findings{kind=\"leaked-namespace\"} 1",
     exitFinding},
    {"ProcessesAndMounts",
     [](Host& h) {
         h.discovery.uninspected.processes[EACCES] = 3;
         h.discovery.uninspected.scans[ESRCH] = 1;
         h.discovery.uninspected.mounts[ENAMETOOLONG] = 2;
     },
     {{"Not shown: the network namespaces of 3 processes that could not be inspected "
       "(permission denied)",
       R"({"what":"processes","count":3,"error":"permission denied"})",
       R"(linkreport_not_shown{what="processes",reason="permission denied"} 3)"},
      {"Not shown: any network namespaces held by the threads or descriptors of 1 process "
       "that could not be scanned (no such process)",
       R"({"what":"scans","count":1,"error":"no such process"})",
       R"(linkreport_not_shown{what="scans",reason="no such process"} 1)"},
      {"Not shown: any network namespaces behind 2 mounts or mount tables that could not be "
       "read (file name too long)",
       R"({"what":"mounts","count":2,"error":"file name too long"})",
       R"(linkreport_not_shown{what="mounts",reason="file name too long"} 2)"}}},
    {"MountTablesPastBudget",
     [](Host& h) { h.discovery.uninspected.mountTablesPastBudget = 2; },
     {{"Not shown: any network namespaces behind 2 mount tables, past the 64 MiB read budget "
       "for mount tables",
       R"({"what":"mount-budget","count":2,"error":"past the 64 MiB read budget"})",
       R"(linkreport_not_shown{what="mount-budget",reason="past the 64 MiB read budget"} 2)"}}},
    {"DiscoveryFailed",
     [](Host& h) { h.discovery.error = EMFILE; },
     {{"Error finding network namespaces: too many open files",
       R"("error":"too many open files","findings")",
       R"(linkreport_not_shown{what="discovery",reason="too many open files"} 1)"}}},
    {"NamespaceNotEntered",
     [](Host& h) {
         h.reading.namespaces[1] = NamespaceReading{};
         h.reading.namespaces[1].enterError = EPERM;
     },
     {{"Network namespace 4026532001: pid 7 (sleep)\n  Error entering namespace: operation not "
       "permitted",
       R"("error":"Error entering namespace: operation not permitted","links":[])",
       R"(linkreport_not_shown{what="namespaces",reason="operation not permitted"} 1)"}}},
    {"LinksNotListed",
     [](Host& h) {
         h.reading.namespaces[1] = NamespaceReading{};
         h.reading.namespaces[1].dump.links.error = rtnetlink::systemError(EACCES);
     },
     {{"Network namespace 4026532001: pid 7 (sleep)\nError listing links: permission denied",
       R"("error":"Error listing links: permission denied","links":[])",
       R"(linkreport_not_shown{what="links",reason="permission denied"} 1)"}}},
    {"AddressesNotListed",
     [](Host& h) { h.reading.namespaces[0].dump.addresses.error = rtnetlink::systemError(EIO); },
     {{"  Error getting addresses: input/output error", R"("addressError":"input/output error")",
       R"(linkreport_not_shown{what="addresses",reason="input/output error"} 1)"}}},
};

// What `write` wrote.
std::string written(const std::function<int(int)>& write) {
    const int fd = ::memfd_create("view", MFD_CLOEXEC);
    EXPECT_EQ(write(fd), 0);
    std::string bytes = testing::readAll(fd);
    ::close(fd);
    return bytes;
}

class ViewsTest : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewsTest, EachViewSaysEachEntryOfTheLedgerWithOneVerdict) {
    const ViewCase& c = GetParam();
    Host host = wholeHost();
    c.change(host);
    const HostModel model = host.model();
    const std::string text = written([&](int fd) {
        return writeHostReport(model, report::reportStyles(), fd, styling::ColourProfile::Plain);
    });
    const std::string check = written([&](int fd) { return writeCheckReport(model, fd); });
    const std::string json = written([&](int fd) { return writeHostJson(model, fd); });
    const std::string metrics = written([&](int fd) { return writeHostMetrics(model, fd); });

    ASSERT_EQ(model.ledger.size(), c.entries.size());
    for (const Forms& forms : c.entries) {
        EXPECT_NE(text.find(forms.text + "\n"), std::string::npos) << forms.text << "\n" << text;
        EXPECT_NE(check.find(forms.text + "\n"), std::string::npos) << forms.text << "\n" << check;
        EXPECT_NE(json.find(forms.json), std::string::npos) << forms.json << "\n" << json;
        EXPECT_NE(metrics.find(forms.metrics + "\n"), std::string::npos) << forms.metrics;
    }
    const bool whole = c.entries.empty();
    EXPECT_EQ(model.exitStatus, whole ? exitWhole : exitPartial);
    EXPECT_EQ(model.checkStatus, c.checkStatus);
    if (c.checkStatus != exitFinding) {
        EXPECT_EQ(model.checkStatus == exitWhole, whole);
    }
    // Each view's own verdict.
    const bool textSaysPartial =
        text.find("Not shown:") != std::string::npos || text.find("Error ") != std::string::npos;
    EXPECT_EQ(textSaysPartial, !whole) << text;
    EXPECT_EQ(metrics.find(whole ? "\nlinkreport_report_complete 1\n"
                                 : "\nlinkreport_report_complete 0\n") != std::string::npos,
              true);
    const bool jsonSaysPartial = json.find(R"("notShown":null)") == std::string::npos ||
                                 json.find(R"("error":")") != std::string::npos ||
                                 json.find(R"("addressError":")") != std::string::npos;
    EXPECT_EQ(jsonSaysPartial, !whole) << json;
    if (!c.text.empty()) {
        EXPECT_NE(
            (c.checkStatus == exitFinding || c.text.starts_with("Not shown: leaked") ? check : text)
                .find(c.text),
            std::string::npos)
            << c.text;
    }
    EXPECT_NE(json.find(c.json), std::string::npos) << c.json << "\n" << json;
    EXPECT_NE(metrics.find(c.metrics), std::string::npos) << c.metrics << "\n" << metrics;
}

INSTANTIATE_TEST_SUITE_P(Table, ViewsTest, ::testing::ValuesIn(viewCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linkreport::hostreport

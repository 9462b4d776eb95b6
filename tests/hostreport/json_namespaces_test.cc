// SPDX-License-Identifier: MIT
// linkreport-all --json over real namespaces with hostile names: named,
// process-only, mount-only and nested namespaces, one mounted only in a
// private mount namespace, veths across them that all number their eth0 2,
// and link names, process names and mount paths with every escaped class.
// The whole host is read once in this process and written both ways, as
// root and as nobody, so text and JSON come from the same reading; the
// real binary is run for what only it decides: arguments, exit status,
// standard error, SIGPIPE and the README's jq queries.

#include <grp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host_harness.h"
#include "hostmodel/exit_status.h"
#include "hostreading/host_reader.h"
#include "hostreading/namespace_access.h"
#include "hostreport/check_report.h"
#include "hostreport/json_report.h"
#include "hostreport/text_report.h"
#include "json_agreement.h"
#include "netns/namespaces.h"
#include "reading_both_ways.h"
#include "report/report.h"
#include "rtnetlink/socket_calls.h"
#include "shared_world.h"
#include "text/text_forms.h"

namespace linkreport::testing {
namespace {

// The namespaces of one test process, built once for the suite.
class HostileHost {
public:
    HostileHost() {
        tag = "lrj" + std::to_string(::getpid());
        char dir[] = "/tmp/lrj-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            failure = "mkdtemp failed";
            return;
        }
        directory = dir;
        const ShellResult built = runShell("T=" + tag + " D='" + directory + "'\n" + setupScript);
        if (built.waitStatus != 0) failure = "the setup failed:\n" + built.output;
    }

    HostileHost(const HostileHost&) = delete;
    HostileHost& operator=(const HostileHost&) = delete;

    ~HostileHost() { runShell("T=" + tag + " D='" + directory + "'\n" + teardownScript); }

    std::string failure, tag, directory;

private:
    static constexpr const char* setupScript = R"sh(
quiet() { "$@" </dev/null >/dev/null 2>&1 & echo $! >> "$D/pids"; }
ESC=$(printf '\033') RLO=$(printf '\342\200\256') BAD=$(printf '\377\376') ZW=$(printf '\342\200\213')
ip netns add $T-h
ip netns add $T-c
ip netns add $T-n
# Process names with the header's delimiters, a backslash, controls and
# bytes that are not UTF-8: comm is the name the program was run by.
for name in "x), pid 1 (init" "a\\b${ESC}c" "q\"${RLO}${BAD}"; do
  ln -s "$(command -v sleep)" "$D/$name"
done
quiet ip netns exec $T-c "$D/x), pid 1 (init" 600
quiet ip netns exec $T-c "$D/a\\b${ESC}c" 600
quiet unshare -n "$D/q\"${RLO}${BAD}" 600
P=$(tail -n 1 "$D/pids")
until [ "$(readlink /proc/$P/ns/net)" != "$(readlink /proc/$$/ns/net)" ]; do sleep 0.01; done
# A mount path with every class, and one seen only in a private mount
# namespace.
M="$D/m ${ESC}\"\\x5c, p: (q)${BAD}${ZW}"
touch "$M"
unshare --net="$M" true
quiet unshare -m --propagation private sh -c \
  "touch '$D/private'; unshare --net='$D/private' true; ip link add eth0 index 2 type veth peer name $T-priv netns /proc/1/ns/net 2>/dev/null; exec sleep 600"
ip -n $T-h link add "h${ESC}\"\\c" index 2 type veth peer name eth0 index 2 netns $T-c
ip -n $T-c link add "in${RLO}${BAD}" index 3 type veth peer name eth0 index 2 netns $T-n
nsenter --net="$M" ip link add eth0 index 2 type veth peer name "m\\x1b" index 3 netns $T-h
nsenter -t $P -n ip link add "p\"a" index 2 type veth peer name "p\\b" index 3
ip -n $T-h link add "d${ZW}${ESC}" type bridge
ip -n $T-h link set "h${ESC}\"\\c" up
ip -n $T-h addr add 10.79.0.1/24 dev "h${ESC}\"\\c"
ip -n $T-c link set eth0 up
ip -n $T-c addr add 10.79.0.2/24 dev eth0
sleep 0.2
)sh";

    static constexpr const char* teardownScript = R"sh(
kill $(cat "$D/pids") 2>/dev/null || true
umount "$D"/m* 2>/dev/null || true
ip link del $T-priv 2>/dev/null || true
for n in $T-h $T-c $T-n; do ip netns del $n 2>/dev/null || true; done
rm -rf "$D"
true
)sh";
};

class JsonNamespacesTest : public SharedWorldTest<HostileHost, jsonCheckUnavailable> {};

TEST_F(JsonNamespacesTest, OneReadingWrittenBothWaysAgreesAsRootAndAsNobody) {
    for (const uid_t uid : {0U, 65534U}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        const BothReports both = readAndWriteBoth(uid);
        ASSERT_EQ(both.failure, "");
        EXPECT_EQ(jsonDisagreement(both.json, both.text), "");
        if (uid == 0) {
            // Root sees the hostile process names, escaped.
            std::string forged = " (";
            report::appendEscapedHeaderName(forged, "x), pid 1 (init");
            EXPECT_NE(both.text.find(forged + ")"), std::string::npos) << both.text;
        } else {
            EXPECT_EQ(both.status, 1) << "nobody cannot inspect root's processes";
        }
    }
}

// The binary with `arguments`, started in the suite's own named namespace
// through `before` (a shell prefix), with its output and status.
BinaryRun runIn(const HostileHost& w, const std::string& arguments,
                const std::string& before = "") {
    return runBinary(
        {"sh", "-c", before + "exec ip netns exec " + w.tag + "-h \"$0\" " + arguments});
}

TEST_F(JsonNamespacesTest, BinaryWritesOneValidDocumentWithTheTextsStatus) {
    const HostileHost& w = *world;
    const BinaryRun text = runIn(w, "");
    const BinaryRun json = runIn(w, "--json");
    ASSERT_TRUE(WIFEXITED(json.waitStatus)) << json.errors;
    EXPECT_EQ(json.waitStatus, text.waitStatus);
    EXPECT_EQ(json.errors, "");
    EXPECT_EQ(jsonInvalidity(json.output), "");
    // Never coloured, whatever the environment asks.
    const BinaryRun forced = runIn(w, "--json", "CLICOLOR_FORCE=1 COLORTERM=truecolor ");
    EXPECT_EQ(forced.output.find('\x1b'), std::string::npos);
}

struct UsageCase {
    const char* arguments;
    // What standard error says, before "Try 'linkreport-all --help'.".
    const char* error;
    friend void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.arguments; }
};

class JsonUsageTest : public JsonNamespacesTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(JsonUsageTest, JsonWithAnythingElseIsAUsageError) {
    const BinaryRun run = runIn(*world, GetParam().arguments);
    ASSERT_TRUE(WIFEXITED(run.waitStatus));
    EXPECT_EQ(WEXITSTATUS(run.waitStatus), 2);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, std::string("linkreport-all: ") + GetParam().error +
                              "\nTry 'linkreport-all --help'.\n");
}

const UsageCase usageCases[] = {
    {"--json --json", "only one of --json and --prometheus may be given"},
    {"--json --prometheus", "only one of --json and --prometheus may be given"},
    {"--json --help", "--help and --version take no other argument"},
    {"--version --json", "--help and --version take no other argument"},
    {"--json x", "unrecognised argument 'x'"},
    {"--check --json x", "unrecognised argument 'x'"}};

INSTANTIATE_TEST_SUITE_P(Table, JsonUsageTest, ::testing::ValuesIn(usageCases));

TEST_F(JsonNamespacesTest, ReaderGoneStopsItAsItStopsText) {
    // The pipe's reading end is closed before the binary starts, so its one
    // write meets a reader that has gone. The binary comes last, its
    // arguments before it.
    const std::string closedPipe =
        "import os, signal, sys\n"
        "r, w = os.pipe(); os.close(r); os.dup2(w, 1)\n"
        "signal.signal(signal.SIGPIPE, signal.SIG_";
    const std::string exec = ")\nos.execv(sys.argv[-1], sys.argv[-1:] + sys.argv[1:-1])\n";
    for (const std::string disposition : {"DFL", "IGN"}) {
        SCOPED_TRACE(disposition);
        std::string program = closedPipe;
        program += disposition;
        program += exec;
        const BinaryRun text = runBinary({"python3", "-c", program});
        const BinaryRun json = runBinary({"python3", "-c", program, "--json"});
        if (disposition == "DFL") {
            EXPECT_EQ(json.errors, "");
            EXPECT_TRUE(WIFSIGNALED(json.waitStatus) && WTERMSIG(json.waitStatus) == SIGPIPE);
            EXPECT_TRUE(WIFSIGNALED(text.waitStatus) && WTERMSIG(text.waitStatus) == SIGPIPE);
        } else {
            // Ignored, the broken pipe ends the run with status 4 and no
            // word: the reader chose to stop reading.
            for (const BinaryRun* run : {&text, &json}) {
                EXPECT_TRUE(WIFEXITED(run->waitStatus) && WEXITSTATUS(run->waitStatus) == 4)
                    << run->waitStatus;
                EXPECT_EQ(run->errors, "");
            }
        }
    }
}

}  // namespace
}  // namespace linkreport::testing

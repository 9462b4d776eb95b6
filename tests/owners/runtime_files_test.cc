// SPDX-License-Identifier: MIT
// The readers of /proc/PID/stat, conmon's command line, the kubelet's log
// directory names and the runtimes' JSON files, on the shapes the real
// runtimes write and on texts that are not what they claim.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "owners/parse.h"

namespace linkreport::owners {
namespace {

using namespace std::string_literals;

// The container that the readers are asked about. It must differ from otherId, and both are 64
// digits long, so a refusal in the tests for another container comes from the value and not from
// the length.
const std::string id = "17a69c27a0385494bcd168bf98b8cc6b80ee2be3e3b5a651ad2024e89af32611";
const std::string otherId(64, 'b');

// The command name is free text and may contain parentheses, so the fields are counted from the
// last closing one. The first number must also equal the PID asked for, or the text is refused.
TEST(ParseParentPid, TakesTheFieldAfterTheLastParenthesis) {
    struct Case {
        std::string_view stat;
        pid_t pid;
        std::optional<pid_t> parent;
    };
    // In "7 (a) S 9) R 12 7" the last parenthesis follows the 9, so R is the state and 12 the
    // parent; counting from the first would give 9. A negative parent, a missing parenthesis and a
    // text that ends too early give no value.
    const Case cases[] = {
        {"23617 (sleep) S 23589 23617 23617 0 -1 4194560\n", 23617, 23589},
        {"7 (a) b) S (x) R 9 7 7\n", 7, 9},
        {"7 (a) S 9) R 12 7\n", 7, 12},
        {"7 (two words) S 3 7\n", 7, 3},
        {"8 (sleep) S 23589\n", 7, std::nullopt},
        {"7 (sleep) S -1\n", 7, std::nullopt},
        {"7 (sleep)", 7, std::nullopt},
        {"7 sleep S 3\n", 7, std::nullopt},
        {"", 7, std::nullopt},
    };
    for (const auto& [stat, pid, parent] : cases) {
        EXPECT_EQ(parseParentPid(stat, pid), parent) << stat;
    }
}

// The name counts only if the program is conmon and its container ID option matches the ID asked
// for. Either check alone would let a shell with similar arguments, or a neighbour's conmon,
// supply a name.
TEST(ParseConmonName, TakesTheNameOnlyFromTheContainersOwnConmon) {
    // The arguments are separated by NUL, so each literal needs the s suffix, and \0001 is a NUL
    // followed by the digit 1. The ID appears after both -c and -u, and the name after -n.
    const std::string real = "/usr/bin/conmon\0--api-version\0001\0-c\0"s + id + "\0-u\0"s + id +
                             "\0-r\0/usr/bin/runc\0-n\0owners-pm\0--exit-dir\0/run/libpod/exits\0"s;
    struct Case {
        const char* what;
        std::string cmdline;
        std::optional<std::string> name;
    };
    // An option's value must be consumed along with it. In -c ID -n -c -n web the second -c is the
    // value of -n, so the name is -c; read as an option, it would take the next -n for the ID. An
    // empty name counts as none.
    const Case cases[] = {
        {"podman's conmon", real, "owners-pm"},
        {"long options", "conmon\0--cid\0"s + id + "\0--name\0web\0"s, "web"},
        {"another container's conmon", "conmon\0-c\0"s + otherId + "\0-n\0web\0"s, std::nullopt},
        {"not conmon", "/bin/sh\0-c\0"s + id + "\0-n\0web\0"s, std::nullopt},
        {"a name that reads -c", "conmon\0-c\0"s + id + "\0-n\0-c\0-n\0web\0"s, "-c"},
        {"a name with ESC and a newline", "conmon\0-c\0"s + id + "\0-n\0a\x1b[31m\nb\0"s,
         "a\x1b[31m\nb"},
        {"no name", "conmon\0-c\0"s + id + "\0"s, std::nullopt},
        {"an empty name", "conmon\0-c\0"s + id + "\0-n\0\0"s, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& [what, cmdline, name] : cases) {
        EXPECT_EQ(parseConmonName(cmdline, id), name) << what;
    }
}

TEST(ParsePodLogDirectory, SplitsNamespaceNameAndUid) {
    // The two underscores separate the three parts. The dashes in the pod's name and in the UID
    // belong to them.
    EXPECT_EQ(parsePodLogDirectory("default_nginx-7f9c_1c2d3e4f-0a1b-4c5d-8e9f-0123456789ab"),
              (PodName{"default", "nginx-7f9c", "1c2d3e4f-0a1b-4c5d-8e9f-0123456789ab"}));
    // In turn: no UID, an empty namespace, an empty name, an empty UID, a UID with dots and
    // slashes, and a UID with a letter outside its alphabet.
    for (const std::string_view bad : {"default_nginx", "_nginx_1c2d", "default__1c2d",
                                       "default_nginx_", "default_nginx_../../x", "x_y_Z"}) {
        EXPECT_EQ(parsePodLogDirectory(bad), std::nullopt) << bad;
    }
}

TEST(ParseDockerConfig, TakesTheNameOfTheContainersOwnConfig) {
    const std::string config = R"({"State":{"Running":true},"ID":")" + id +
                               R"(","Config":{"Labels":{}},"Name":"/owners-web"})";
    struct Case {
        const char* what;
        std::string json;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"Docker's config", config, "owners-web"},
        {"another container's", R"({"ID":")" + otherId + R"(","Name":"/web"})", std::nullopt},
        {"no ID", R"({"Name":"/web"})", std::nullopt},
        {"a name that is no string", R"({"ID":")" + id + R"(","Name":7})", std::nullopt},
        {"a name of a slash alone", R"({"ID":")" + id + R"(","Name":"/"})", std::nullopt},
        {"hostile characters",
         R"({"ID":")" + id + R"(","Name":"/a\u001b[2J\u202e(x),y\nz\u0000end"})",
         "a\x1b[2J\u202e(x),y\nz\0end"s},
        {"truncated", config.substr(0, config.size() / 2), std::nullopt},
        {"not JSON", "Name: /web\n", std::nullopt},
        {"an array", "[1,2]", std::nullopt},
        {"empty", "", std::nullopt},
        {"nested a million deep", std::string(1000000, '['), std::nullopt},
        {"nested 64 deep",
         R"({"ID":")" + id + R"(","Name":"/web","x":)" + std::string(63, '[') +
             std::string(63, ']') + "}",
         "web"},
        {"nested 65 deep",
         R"({"ID":")" + id + R"(","Name":"/web","x":)" + std::string(64, '[') +
             std::string(64, ']') + "}",
         std::nullopt},
        {"the name given twice", R"({"ID":")" + id + R"(","Name":"/first","Name":"/last"})",
         "last"},
        {"the ID given twice, another's last",
         R"({"ID":")" + id + R"(","ID":")" + otherId + R"(","Name":"/web"})", std::nullopt},
        {"the ID given twice, its own last",
         R"({"ID":")" + otherId + R"(","ID":")" + id + R"(","Name":"/web"})", "web"},
        {"a Name inside another member",
         R"({"ID":")" + id + R"(","Config":{"Name":"/inner"},"Name":"/web"})", "web"},
        {"trailing bytes", config + "x", std::nullopt},
        {"a name longer than any runtime writes",
         R"({"ID":")" + id + R"(","Name":"/)" + std::string(5000, 'n') + R"("})", std::nullopt},
    };
    for (const auto& [what, json, name] : cases) {
        const auto parsed = parseDockerConfig(json, id);
        EXPECT_EQ(parsed ? std::optional(parsed->name) : std::nullopt, name) << what;
    }
}

TEST(ParseDockerConfig, ReadsTheRecordOfTheContainersProcessAndNamespace) {
    const std::string config =
        R"({"State":{"Running":true,"Pid":4242,"StartedAt":"2027-01-02T01:11:12.123456789Z"},)"
        R"("ID":")" +
        id + R"(","Name":"/web","NetworkSettings":{"SandboxKey":"/var/run/docker/netns/9c2e"}})";
    EXPECT_EQ(parseDockerConfig(config, id),
              (DockerConfig{"web", 4242, 1798852272, "/var/run/docker/netns/9c2e"}));
    // Stopped: Pid 0, no sandbox.
    EXPECT_EQ(
        parseDockerConfig(
            R"({"ID":")" + id + R"(","Name":"/web","State":{"Pid":0},"NetworkSettings":{}})", id),
        (DockerConfig{"web", std::nullopt, std::nullopt, ""}));
    // Go merges a member given twice into the one struct.
    EXPECT_EQ(
        parseDockerConfig(
            R"({"ID":")" + id + R"(","Name":"/web","State":{"Pid":7},"State":{"Pid":9}})", id),
        (DockerConfig{"web", 9, std::nullopt, ""}));
}

TEST(ParseTimestamp, ReadsGoRfc3339) {
    EXPECT_EQ(parseTimestamp("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parseTimestamp("2027-01-02T01:11:12.123456789Z"), 1798852272);
    EXPECT_EQ(parseTimestamp("2027-01-02T02:11:12+01:00"), 1798852272);
    EXPECT_EQ(parseTimestamp("2027-01-01T23:11:12.5-02:00"), 1798852272);
    for (const std::string_view bad :
         {"", "0001-01-01", "2027-01-02 01:11:12Z", "2027-13-02T01:11:12Z", "2027-01-02T01:11:12",
          "2027-01-02T01:11:12+0100", "2027-01-02T01:1x:12Z"}) {
        EXPECT_EQ(parseTimestamp(bad), std::nullopt) << bad;
    }
}

TEST(ParseStartTicks, TakesField22) {
    const std::string stat =
        "4242 (sl) (eep) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98765 2252800 "
        "150 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    EXPECT_EQ(parseStartTicks(stat, 4242), 98765U);
    EXPECT_EQ(parseStartTicks(stat, 4243), std::nullopt);
    EXPECT_EQ(parseStartTicks("4242 (sl) S 1 2 3\n", 4242), std::nullopt);
    EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1798850000\nprocesses 9\n"), 1798850000);
    EXPECT_EQ(parseBootTime("cpu  1 2 3\nbtime x\n"), std::nullopt);
    EXPECT_EQ(parsePidFile("4242"), 4242);
    EXPECT_EQ(parsePidFile("4242\n"), 4242);
    for (const std::string_view bad : {"", "0", "-1", "42 43", "4242\n\n", "x"}) {
        EXPECT_EQ(parsePidFile(bad), std::nullopt) << bad;
    }
}

TEST(ParsePodmanNames, TakesEachContainersFirstName) {
    const std::string store =
        R"([{"id":")" + id +
        R"(","names":["owners-pmr","alias"],"metadata":"{\"name\":\"old\"}"},)"
        R"({"id":"x","names":[]},{"names":["no-id"]},{"id":"y","names":[3]},)"
        R"(7,{"id":")" +
        otherId + R"(","names":["infra"]}])";
    EXPECT_EQ(parsePodmanNames(store), (std::vector<std::pair<std::string, std::string>>{
                                           {id, "owners-pmr"}, {otherId, "infra"}}));
    EXPECT_EQ(parsePodmanNames(R"([{"id":"x","names":["a"],"id":"y","names":["b"]}])"),
              (std::vector<std::pair<std::string, std::string>>{{"y", "b"}}));
    EXPECT_TRUE(parsePodmanNames(R"({"id":"x"})").empty());
    EXPECT_TRUE(parsePodmanNames(store.substr(0, 40)).empty());
}

TEST(ParseBundlePod, ReadsContainerdAndCrioAnnotations) {
    EXPECT_EQ(parseBundlePod(R"({"ociVersion":"1.0.2","annotations":{)"
                             R"("io.kubernetes.cri.container-type":"container",)"
                             R"("io.kubernetes.cri.sandbox-name":"nginx-7f9c",)"
                             R"("io.kubernetes.cri.sandbox-namespace":"default",)"
                             R"("io.kubernetes.cri.sandbox-uid":"1c2d"}})"),
              (PodName{"default", "nginx-7f9c", "1c2d"}));
    EXPECT_EQ(parseBundlePod(R"({"annotations":{"io.kubernetes.pod.name":"web",)"
                             R"("io.kubernetes.pod.namespace":"shop"}})"),
              (PodName{"shop", "web", ""}));
    EXPECT_EQ(parseBundlePod(R"({"annotations":{"io.kubernetes.pod.namespace":"shop"}})"),
              std::nullopt);
    EXPECT_EQ(parseBundlePod(R"({"annotations":["io.kubernetes.pod.name"]})"), std::nullopt);
    EXPECT_EQ(parseBundlePod(R"({"annotations":{"io.kubernetes.pod.name":"w")"), std::nullopt);
    EXPECT_EQ(parseBundlePod(R"({"annotations":{"io.kubernetes.pod.name":"first",)"
                             R"("io.kubernetes.pod.name":"last"}})"),
              (PodName{"", "last", ""}));
}

TEST(ParseCniResult, ReadsTheSandboxAndThePodArguments) {
    const std::string cache =
        R"({"kind":"cniCacheV1","containerId":")" + id +
        R"(","config":"eyJ9","ifName":"eth0","networkName":"cbr0","netns":"/var/run/netns/cni-1",)"
        R"("cniArgs":[["IgnoreUnknown","1"],["K8S_POD_NAMESPACE","default"],)"
        R"(["K8S_POD_NAME","nginx-7f9c"],["K8S_POD_INFRA_CONTAINER_ID",")" +
        id + R"("],["K8S_POD_UID","1c2d"],["odd"]],"result":{"cniVersion":"0.4.0"}})";
    EXPECT_EQ(parseCniResult(cache), (CniPod{id, {"default", "nginx-7f9c", "1c2d"}}));
    EXPECT_EQ(parseCniResult(R"({"containerId":"x","cniArgs":[["K8S_POD_NAMESPACE","a"]]})"),
              std::nullopt);
    EXPECT_EQ(parseCniResult(R"({"cniArgs":[["K8S_POD_NAME","a"]]})"), std::nullopt);
    EXPECT_EQ(parseCniResult(R"([{"containerId":"x"}])"), std::nullopt);
    EXPECT_EQ(parseCniResult(R"({"containerId":"x","cniArgs":[["K8S_POD_NAME","first"],)"
                             R"(["K8S_POD_NAME","last"]],"containerId":"y"})"),
              (CniPod{"y", {"", "last", ""}}));
}

}  // namespace
}  // namespace linkreport::owners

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

// The ID inside the JSON must match the one asked for, so a config of another container, or one
// without an ID, gives no name.
TEST(ParseDockerName, TakesTheNameOfTheContainersOwnConfig) {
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
    };
    for (const auto& [what, json, name] : cases) {
        EXPECT_EQ(parseDockerName(json, id), name) << what;
    }
}

TEST(ParsePodmanNames, TakesEachContainersFirstName) {
    // Two usable entries among ones to skip: no names, no ID, a name that is a number, and an
    // element that is no object. The metadata is a string holding JSON of its own, and the name
    // old inside it must not be taken.
    const std::string store =
        R"([{"id":")" + id +
        R"(","names":["owners-pmr","alias"],"metadata":"{\"name\":\"old\"}"},)"
        R"({"id":"x","names":[]},{"names":["no-id"]},{"id":"y","names":[3]},)"
        R"(7,{"id":")" +
        otherId + R"(","names":["infra"]}])";
    EXPECT_EQ(parsePodmanNames(store), (std::vector<std::pair<std::string, std::string>>{
                                           {id, "owners-pmr"}, {otherId, "infra"}}));
    EXPECT_TRUE(parsePodmanNames(R"({"id":"x"})").empty());
    // The first 40 characters are 8 of JSON and 32 digits of the ID, so the text breaks off inside
    // a string and nothing is returned.
    EXPECT_TRUE(parsePodmanNames(store.substr(0, 40)).empty());
}

// containerd and CRI-O use different annotation keys for the same facts, and the reader accepts
// both sets.
TEST(ParseBundlePod, ReadsContainerdAndCrioAnnotations) {
    EXPECT_EQ(parseBundlePod(R"({"ociVersion":"1.0.2","annotations":{)"
                             R"("io.kubernetes.cri.container-type":"container",)"
                             R"("io.kubernetes.cri.sandbox-name":"nginx-7f9c",)"
                             R"("io.kubernetes.cri.sandbox-namespace":"default",)"
                             R"("io.kubernetes.cri.sandbox-uid":"1c2d"}})"),
              (PodName{"default", "nginx-7f9c", "1c2d"}));
    // No UID is given in this set, so it stays empty and the caller can't check by it which pod
    // the file describes.
    EXPECT_EQ(parseBundlePod(R"({"annotations":{"io.kubernetes.pod.name":"web",)"
                             R"("io.kubernetes.pod.namespace":"shop"}})"),
              (PodName{"shop", "web", ""}));
    // A namespace without a pod name is not enough for a result.
    EXPECT_EQ(parseBundlePod(R"({"annotations":{"io.kubernetes.pod.namespace":"shop"}})"),
              std::nullopt);
    EXPECT_EQ(parseBundlePod(R"({"annotations":["io.kubernetes.pod.name"]})"), std::nullopt);
    // The name's value is complete but the closing braces are missing. A document that doesn't
    // parse to its end yields nothing.
    EXPECT_EQ(parseBundlePod(R"({"annotations":{"io.kubernetes.pod.name":"w")"), std::nullopt);
}

// The pod's data are in cniArgs, a list of key and value pairs. Unknown keys are passed over, and
// so is the element ["odd"], which has no value; neither spoils the rest.
TEST(ParseCniResult, ReadsTheSandboxAndThePodArguments) {
    const std::string cache =
        R"({"kind":"cniCacheV1","containerId":")" + id +
        R"(","config":"eyJ9","ifName":"eth0","networkName":"cbr0","netns":"/var/run/netns/cni-1",)"
        R"("cniArgs":[["IgnoreUnknown","1"],["K8S_POD_NAMESPACE","default"],)"
        R"(["K8S_POD_NAME","nginx-7f9c"],["K8S_POD_INFRA_CONTAINER_ID",")" +
        id + R"("],["K8S_POD_UID","1c2d"],["odd"]],"result":{"cniVersion":"0.4.0"}})";
    EXPECT_EQ(parseCniResult(cache), (CniPod{id, {"default", "nginx-7f9c", "1c2d"}}));
    // Both the containerId and K8S_POD_NAME are required. This text lacks the name, the next lacks
    // the ID, and the last has an array where the object should be.
    EXPECT_EQ(parseCniResult(R"({"containerId":"x","cniArgs":[["K8S_POD_NAMESPACE","a"]]})"),
              std::nullopt);
    EXPECT_EQ(parseCniResult(R"({"cniArgs":[["K8S_POD_NAME","a"]]})"), std::nullopt);
    EXPECT_EQ(parseCniResult(R"([{"containerId":"x"}])"), std::nullopt);
}

}  // namespace
}  // namespace linkreport::owners

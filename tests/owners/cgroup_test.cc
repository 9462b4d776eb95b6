// SPDX-License-Identifier: MIT
// parseCgroup over the path shapes of every runtime, with both drivers, as
// the kernel writes them into /proc/PID/cgroup, and over texts a container
// could make of its own cgroup names.

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "owners/cgroup_trust.h"
#include "owners/parse.h"

namespace linkreport::owners {
namespace {

using Kind = Owner::Kind;

// The shortest text accepted as a container ID is also the longest: exactly 64 lower-case hex
// digits. The cases with 63 or 65 digits, or with 64 times A, expect no owner. These strings must
// stay above `cases`, which is built from them, because globals of one file are initialized in the
// order they are defined.
const std::string id1(64, 'a');
// A second container, different from id1, so that a case with both shows which one was taken.
const std::string id2 = "06df58cdac1be23357fc5f62942ee25ff41d629d1bf0b8cc2d47b7874f0fd999";
// A Podman pod's ID has the same form as a container's. The text around it tells them apart: a
// libpod_pod_ slice, or a directory beneath libpod_parent.
const std::string pod1 = "003b534f11aa299dbc14b74c7baa1863b9218bc4a9266468852c8f259660633c";
// The UID as the cgroupfs driver writes it and as the parser returns it for both drivers.
const std::string uid = "1c2d3e4f-0a1b-4c5d-8e9f-0123456789ab";
// The same UID in a systemd slice name, where a dash separates the levels of the hierarchy and
// underscores take its place. The parser turns them back. A dash left in such a UID, as in
// pod1c2d-3e4f, makes it drop the pod and keep the container, while a bad UID in a cgroupfs path
// leaves no owner at all.
const std::string uidUnderscored = "1c2d3e4f_0a1b_4c5d_8e9f_0123456789ab";

// A cgroup v2 text of one path.
std::string unified(const std::string& path) {
    return "0::" + path + "\n";
}

// One text in the format of /proc/PID/cgroup with the owners it must give. An empty list stands
// both for a path that belongs to no container, such as a conmon's or the host's, and for a text
// that is refused.
struct Case {
    const char* what;
    // Whole file text, not one path: cases with several hierarchies or malformed lines spell out
    // the lines themselves instead of using unified().
    std::string text;
    // Each owner is kind, ID and pod. LXC and machined have no hex ID, so the second field holds
    // their name, with systemd escapes decoded. In a\x5cb\x2Dc\xzz\x1 the first two escapes become
    // a backslash and a dash, and the two malformed ones stay as they are: a\b-c\xzz\x1.
    std::vector<CgroupOwner> owners;
};

// GoogleTest finds this by the type of its argument, so it has to be in the namespace of Case.
// Without it the parameter would be shown as a dump of its bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.what;
}

// Holds no state. It ties the test body to its parameter type, so that each entry of `cases` runs
// as a test of its own.
class ParseCgroup : public ::testing::TestWithParam<Case> {};

// The first container from the root down wins, because whoever runs inside it can create cgroups
// below but not above. In /docker/id1/docker/id2 the owner is therefore id1. The vectors are
// compared whole, so order counts, and a container named on several hierarchies must come out
// once.
TEST_P(ParseCgroup, NamesTheOutermostOwnerOfEachPath) {
    EXPECT_EQ(parseCgroup(GetParam().text), GetParam().owners) << GetParam().what;
}

// Hierarchy numbers must fall from line to line, as in 9, 4, 1, 0. A newline in a cgroup name can
// add a line, but the numbers then give it away: the forged text runs 1, 0, 0, and the case out of
// order 0, 3. One such break, or a line without number, controllers or leading slash, voids the
// whole text, even the owner of a line that was good. Two different containers on properly ordered
// lines are both reported, in the order of the lines.
const Case cases[] = {
    {"Docker, systemd driver",
     unified("/system.slice/docker-" + id1 + ".scope"),
     {{Kind::docker, id1, ""}}},
    {"Docker, cgroupfs driver", unified("/docker/" + id1), {{Kind::docker, id1, ""}}},
    // This machine's hybrid: Docker writes every v1 line, the v2 line says /.
    {"Docker on a v1/v2 hybrid",
     "9:name=systemd:/docker/" + id2 + "\n4:memory:/docker/" + id2 + "\n1:cpu:/docker/" + id2 +
         "\n0::/\n",
     {{Kind::docker, id2, ""}}},
    {"v1 and v2 lines naming one container",
     "2:cpu:/docker/" + id2 + "\n0::/docker/" + id2 + "\n",
     {{Kind::docker, id2, ""}}},
    {"a container planting a docker scope beneath its own",
     unified("/system.slice/docker-" + id1 + ".scope/docker-" + id2 + ".scope"),
     {{Kind::docker, id1, ""}}},
    {"a planted cgroupfs path beneath a container",
     unified("/docker/" + id1 + "/docker/" + id2),
     {{Kind::docker, id1, ""}}},
    {"a planted pod beneath a container",
     unified("/docker/" + id1 + "/kubepods/pod" + uid + "/" + id2),
     {{Kind::docker, id1, ""}}},
    {"Podman, systemd driver",
     unified("/machine.slice/libpod-" + id1 + ".scope"),
     {{Kind::podman, id1, ""}}},
    {"Podman, cgroupfs driver", unified("/libpod_parent/libpod-" + id1), {{Kind::podman, id1, ""}}},
    {"Podman pod, systemd driver",
     unified("/machine.slice/machine-libpod_pod_" + pod1 + ".slice/libpod-" + id1 + ".scope"),
     {{Kind::podman, id1, pod1}}},
    {"Podman pod, cgroupfs driver",
     unified("/libpod_parent/" + pod1 + "/libpod-" + id1),
     {{Kind::podman, id1, pod1}}},
    {"Podman rootless",
     unified("/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + id1 + ".scope"),
     {{Kind::podman, id1, ""}}},
    {"Podman rootless pod",
     unified("/user.slice/user-1000.slice/user@1000.service/user.slice/user-libpod_pod_" + pod1 +
             ".slice/libpod-" + id1 + ".scope"),
     {{Kind::podman, id1, pod1}}},
    {"Podman's conmon", unified("/machine.slice/libpod-conmon-" + id1 + ".scope"), {}},
    {"Podman's conmon in a pod",
     unified("/machine.slice/machine-libpod_pod_" + pod1 + ".slice/libpod-conmon-" + id1 +
             ".scope"),
     {}},
    {"Podman's conmon, cgroupfs driver", unified("/libpod_parent/conmon"), {}},
    {"Podman's conmon in a pod, cgroupfs driver",
     "9:name=systemd:/\n8:pids:/libpod_parent/" + pod1 + "/conmon\n0::/libpod_parent/" + pod1 +
         "/conmon\n",
     {}},
    {"containerd, systemd driver, BestEffort",
     unified("/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + uidUnderscored +
             ".slice/cri-containerd-" + id1 + ".scope"),
     {{Kind::containerd, id1, uid}}},
    {"containerd, systemd driver, Burstable",
     unified("/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + uidUnderscored +
             ".slice/cri-containerd-" + id1 + ".scope"),
     {{Kind::containerd, id1, uid}}},
    {"containerd, systemd driver, Guaranteed",
     unified("/kubepods.slice/kubepods-pod" + uidUnderscored + ".slice/cri-containerd-" + id1 +
             ".scope"),
     {{Kind::containerd, id1, uid}}},
    {"containerd, cgroupfs driver, BestEffort",
     unified("/kubepods/besteffort/pod" + uid + "/" + id1),
     {{Kind::containerd, id1, uid}}},
    {"containerd, cgroupfs driver, Guaranteed",
     unified("/kubepods/pod" + uid + "/" + id1),
     {{Kind::containerd, id1, uid}}},
    {"CRI-O, systemd driver",
     unified("/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + uidUnderscored +
             ".slice/crio-" + id1 + ".scope"),
     {{Kind::crio, id1, uid}}},
    {"CRI-O, cgroupfs driver",
     unified("/kubepods/burstable/pod" + uid + "/crio-" + id1),
     {{Kind::crio, id1, uid}}},
    {"CRI-O's conmon",
     unified("/kubepods.slice/kubepods-pod" + uidUnderscored + ".slice/crio-conmon-" + id1 +
             ".scope"),
     {}},
    {"a static pod's hash UID",
     unified("/kubepods/pod0123456789abcdef0123456789abcdef/" + id1),
     {{Kind::containerd, id1, "0123456789abcdef0123456789abcdef"}}},
    {"a process of a pod in no container",
     unified("/kubepods/besteffort/pod" + uid),
     {{Kind::kubernetesPod, "", uid}}},
    {"a kubelet under a cgroup root of its own",
     unified("/kubelet.slice/kubelet-kubepods.slice/kubelet-kubepods-besteffort.slice/"
             "kubepods-besteffort-pod" +
             uidUnderscored + ".slice/cri-containerd-" + id1 + ".scope"),
     {{Kind::containerd, id1, uid}}},
    {"nerdctl", unified("/system.slice/nerdctl-" + id1 + ".scope"), {{Kind::nerdctl, id1, ""}}},
    {"LXC", unified("/lxc.payload.web/init.scope"), {{Kind::lxc, "web", ""}}},
    {"LXC, older layout", unified("/lxc/web"), {{Kind::lxc, "web", ""}}},
    {"LXC's monitor", unified("/lxc.monitor.web"), {}},
    {"LXC under a user's slice",
     unified("/user.slice/user-0.slice/lxc.payload.c1/system.slice/docker-" + id1 + ".scope"),
     {{Kind::lxc, "c1", ""}}},
    {"machined",
     unified("/machine.slice/machine-build\\x2dhost.scope"),
     {{Kind::machine, "build-host", ""}}},
    {"machined, other escapes",
     unified(R"(/machine.slice/machine-a\x5cb\x2Dc\xzz\x1.scope)"),
     {{Kind::machine, R"(a\b-c\xzz\x1)", ""}}},
    {"a machine scope outside machine.slice", unified("/system.slice/machine-web.scope"), {}},
    {"the host", "9:name=systemd:/\n4:memory:/user.slice\n0::/init.scope\n", {}},
    {"a removed cgroup", unified("/docker/" + id1 + " (deleted)"), {{Kind::docker, id1, ""}}},
    {"no final newline", "0::/docker/" + id1, {{Kind::docker, id1, ""}}},
    {"an upper-case ID", unified("/docker/" + std::string(64, 'A')), {}},
    {"a 63-digit ID", unified("/system.slice/docker-" + std::string(63, 'a') + ".scope"), {}},
    {"a 65-digit ID", unified("/system.slice/docker-" + std::string(65, 'a') + ".scope"), {}},
    {"a bad pod UID", unified("/kubepods/podXYZ/" + id1), {}},
    {"a dash in a systemd pod slice's UID: the container without its pod",
     unified("/kubepods.slice/kubepods-pod1c2d-3e4f.slice/cri-containerd-" + id1 + ".scope"),
     {{Kind::containerd, id1, ""}}},
    {"a Podman pod without a container",
     unified("/machine.slice/machine-libpod_pod_" + pod1 + ".slice"),
     {{Kind::podmanPod, "", pod1}}},
    {"two containers on two hierarchies",
     "4:memory:/docker/" + id1 + "\n0::/system.slice/docker-" + id2 + ".scope\n",
     {{Kind::docker, id1, ""}, {Kind::docker, id2, ""}}},
    // A cgroup named "x\n0::/docker/ID" would print a line of its own.
    {"a line forged by a newline in a name",
     "1:cpu:/docker/" + id1 + "/x\n0::/docker/" + id2 + "\n0::/docker/" + id1 + "\n",
     {}},
    {"hierarchies out of order", "0::/docker/" + id1 + "\n3:cpu:/docker/" + id2 + "\n", {}},
    {"a line without an ID", ":cpu:/docker/" + id1 + "\n", {}},
    {"a line without controllers", "0:/docker/" + id1 + "\n", {}},
    {"a relative path", "0::docker/" + id1 + "\n", {}},
    {"empty", "", {}},
};

// Without this line the table would not run. The tests are numbered by position in `cases`, so an
// entry put in the middle renumbers those after it; `what` in the failure message is the steadier
// way to find one.
INSTANTIATE_TEST_SUITE_P(Shapes, ParseCgroup, ::testing::ValuesIn(cases));

// Where each line puts the owner: its hierarchy, and the path down to the
// owner's own directory, whose parents must be root's.
TEST(ParseCgroup, PlacesTheOwnerOnEachLineThatNamesIt) {
    using Places = std::vector<CgroupPlace>;
    struct PlaceCase {
        std::string text;
        Places places;
    };
    const PlaceCase placeCases[] = {
        {"9:name=systemd:/docker/" + id2 + "\n4:cpu,cpuacct:/docker/" + id2 + "/init\n0::/\n",
         Places{{"name=systemd", "/docker/" + id2}, {"cpu,cpuacct", "/docker/" + id2}}},
        {unified("/user.slice/user-1000.slice/user@1000.service/docker-" + id1 + ".scope/x"),
         Places{{"", "/user.slice/user-1000.slice/user@1000.service/docker-" + id1 + ".scope"}}},
        {unified("/kubepods.slice/kubepods-pod" + uidUnderscored + ".slice/cri-containerd-" + id1 +
                 ".scope"),
         Places{{"", "/kubepods.slice/kubepods-pod" + uidUnderscored + ".slice/cri-containerd-" +
                         id1 + ".scope"}}},
        {unified("/kubepods/pod" + uid + "/conmon-x"), Places{{"", "/kubepods/pod" + uid}}},
        {unified("/kubepods/pod" + uid), Places{{"", "/kubepods/pod" + uid}}},
        {unified("/machine.slice/machine-a.scope/payload"),
         Places{{"", "/machine.slice/machine-a.scope"}}},
    };
    for (const auto& [text, places] : placeCases) {
        const auto owners = parseCgroup(text);
        ASSERT_EQ(owners.size(), 1U) << text;
        EXPECT_EQ(owners[0].places, places) << text;
    }
}

// The cgroup mounts come from the mountinfo reader discovery uses: a bare
// tab, which the kernel always escapes, drops the line for both.
TEST(ParseCgroupMounts, ReadsLinesAsDiscoveryDoes) {
    const std::string text =
        "29 1 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
        "30 1 0:27 /a\\011b /c\\040d rw - cgroup cgroup rw,cpu,cpuacct\n"
        "31 1 0:28 / /raw\ttab rw - cgroup cgroup rw,memory\n"
        "32 1 0:29 /raw\ttab /e rw - cgroup cgroup rw,pids\n"
        "33 1 0:30 / /f rw - tmpfs tmpfs rw\n";
    const std::vector<CgroupMount> expected{
        {"/", "/sys/fs/cgroup", ::makedev(0, 26), true, {"rw", "nsdelegate"}},
        {"/a\tb", "/c d", ::makedev(0, 27), false, {"rw", "cpu", "cpuacct"}},
    };
    EXPECT_EQ(parseCgroupMounts(text), expected);
}

}  // namespace
}  // namespace linkreport::owners

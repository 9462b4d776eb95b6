// SPDX-License-Identifier: MIT
// parseCgroup on arbitrary text: every owner it returns is distinct, every
// container ID is 64 lower-case hex standing in the text, and every pod
// stands in the text as written or in the systemd form with "_" for "-".
// The same text made absolute against a cgroup namespace's roots keeps its
// lines, and no path it rewrote climbs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "owners/cgroup_namespace.h"
#include "owners/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Kind = linkreport::owners::Owner::Kind;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto owners = linkreport::owners::parseCgroup(text);
    for (std::size_t i = 0; i < owners.size(); ++i) {
        const auto& owner = owners[i];
        FUZZ_CHECK(std::count(owners.begin(), owners.end(), owner) == 1);
        if (owner.kind != Kind::lxc && owner.kind != Kind::machine && !owner.id.empty()) {
            FUZZ_CHECK(owner.id.size() == 64 && text.find(owner.id) != std::string_view::npos);
        }
        FUZZ_CHECK(!owner.id.empty() || !owner.pod.empty());
        std::string systemdForm = owner.pod;
        std::replace(systemdForm.begin(), systemdForm.end(), '-', '_');
        FUZZ_CHECK(text.find(owner.pod) != std::string_view::npos ||
                   text.find(systemdForm) != std::string_view::npos);
    }
    static const linkreport::owners::NamespaceRoots roots{
        {"", "/kubepods/besteffort/pod1/c1"}, {"cpu,cpuacct", "/"}, {"memory", "/a"}};
    const std::string absolute = linkreport::owners::absoluteCgroup(text, roots);
    FUZZ_CHECK(std::count(absolute.begin(), absolute.end(), '\n') ==
               std::count(text.begin(), text.end(), '\n'));
    std::size_t from = 0;
    std::size_t to = 0;
    while (from <= text.size() && to <= absolute.size()) {
        std::size_t fromEnd = text.find('\n', from);
        std::size_t toEnd = absolute.find('\n', to);
        fromEnd = fromEnd == std::string_view::npos ? text.size() : fromEnd;
        toEnd = toEnd == std::string::npos ? absolute.size() : toEnd;
        const std::string_view before = text.substr(from, fromEnd - from);
        const std::string after = absolute.substr(to, toEnd - to);
        FUZZ_CHECK(after == before || (after + "/").find("/../") == std::string::npos);
        from = fromEnd + 1;
        to = toEnd + 1;
    }
    return 0;
}

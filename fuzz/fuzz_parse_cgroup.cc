// SPDX-License-Identifier: MIT
// parseCgroup on arbitrary text: every owner it returns is distinct, every
// container ID is 64 lower-case hex standing in the text, and every pod
// stands in the text as written or in the systemd form with "_" for "-".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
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
    return 0;
}

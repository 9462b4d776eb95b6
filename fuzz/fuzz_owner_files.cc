// SPDX-License-Identifier: MIT
// The readers of the runtimes' files (the SAX path that the census reads
// them through) and of the /proc texts that name an owner, on arbitrary
// bytes. The first byte picks the reader; the rest is
// the file. Whatever they return stands in the input.

#include <sys/types.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "owners/parse.h"

namespace {

bool within(std::string_view part, std::string_view whole) {
    return whole.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace owners = linkreport::owners;
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The containers the seeds' files belong to.
    const std::string_view dockerId =
        "06df58cdac1be23357fc5f62942ee25ff41d629d1bf0b8cc2d47b7874f0fd999";
    const std::string_view podmanId =
        "17a69c27a0385494bcd168bf98b8cc6b80ee2be3e3b5a651ad2024e89af32611";
    switch (data[0] % 7) {
        case 0:
            if (const auto config = owners::parseDockerConfig(std::string(text), dockerId)) {
                FUZZ_CHECK(!config->name.empty() && within(dockerId, text));
                FUZZ_CHECK(!config->pid || *config->pid > 0);
            }
            break;
        case 1:
            for (const auto& [container, name] : owners::parsePodmanNames(std::string(text))) {
                FUZZ_CHECK(!name.empty());
            }
            break;
        case 2:
            if (const auto pod = owners::parseBundlePod(std::string(text))) {
                FUZZ_CHECK(!pod->name.empty());
            }
            break;
        case 3:
            if (const auto result = owners::parseCniResult(std::string(text))) {
                FUZZ_CHECK(!result->pod.name.empty());
            }
            break;
        case 4: {
            // The PID the text starts with, so that a real stat file is read.
            pid_t pid = 0;
            std::from_chars(text.data(), text.data() + text.size(), pid);
            if (const auto parent = owners::parseParentPid(text, pid)) {
                FUZZ_CHECK(*parent > 0 && within(std::to_string(*parent), text));
            }
            break;
        }
        case 5:
            if (const auto name = owners::parseConmonName(text, podmanId)) {
                FUZZ_CHECK(!name->empty() && within(*name, text) && within(podmanId, text));
            }
            break;
        default:
            if (const auto pod = owners::parsePodLogDirectory(text)) {
                FUZZ_CHECK(pod->podNamespace + "_" + pod->name + "_" + pod->uid == text);
            }
            break;
    }
    return 0;
}

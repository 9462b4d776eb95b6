// SPDX-License-Identifier: MIT
// parseMountinfo on arbitrary text: every mount it returns is an absolute
// path without NUL whose escaped form stands, after a net:[INODE] root with
// that inode, in a line of the text that has an nsfs file-system type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "netns/mountinfo_text.h"
#include "netns/namespaces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& mount : linkreport::netns::parseMountinfo(text)) {
        FUZZ_CHECK(mount.path.starts_with('/') && mount.path.find('\0') == std::string::npos);
        const std::string fields = " net:[" + std::to_string(mount.inode) + "] " +
                                   linkreport::testing::mountinfoEscaped(mount.path) + " ";
        bool inNsfsLine = false;
        for (std::size_t at = text.find(fields); at != std::string_view::npos && !inNsfsLine;
             at = text.find(fields, at + 1)) {
            const std::string_view rest = text.substr(at, text.find('\n', at) - at);
            inNsfsLine = rest.find(" - nsfs ") != std::string_view::npos;
        }
        FUZZ_CHECK(inNsfsLine);
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// writeHostJson over names made of arbitrary bytes (parts of the input split at
// NUL, which no name can hold): used as link, peer, process, path and kind
// names at once. The document always parses as strict UTF-8 JSON, and each
// name reads back as the text report escapes it. With JSON_DOCUMENTS set,
// each document is appended to that file as one line, for the schema check.

#include <sys/mman.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "fuzz_check.h"
#include "hostreport/check_report.h"
#include "hostreport/json_report.h"
#include "text/text_forms.h"

using namespace linkreport;

namespace {

std::vector<std::string> namesOf(std::string_view input) {
    std::vector<std::string> names;
    while (names.size() < 12) {
        const std::size_t end = input.find('\0');
        names.emplace_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return names;
}

// What writeHostJson writes, read back from a memory file.
std::string writtenDocument(const netns::Discovery& discovery,
                            const hostreport::HostReading& reading) {
    const base::UniqueFd file(::memfd_create("document", MFD_CLOEXEC));
    FUZZ_CHECK(file &&
               hostreport::writeHostJson(hostreport::modelOf(discovery, reading), file.get()) == 0);
    std::string document(static_cast<std::size_t>(::lseek(file.get(), 0, SEEK_CUR)), '\0');
    FUZZ_CHECK(::pread(file.get(), document.data(), document.size(), 0) ==
               static_cast<ssize_t>(document.size()));
    return document;
}

std::string headerEscaped(std::string_view name) {
    std::string text;
    report::appendEscapedHeaderName(text, name);
    return text;
}

std::string escaped(std::string_view name) {
    std::string text;
    linkreport::report::appendEscapedName(text, name);
    return text;
}

bool holds(const rapidjson::Value& value, const std::string& text) {
    return value.IsString() && std::string_view(value.GetString(), value.GetStringLength()) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> names =
        namesOf(std::string_view(reinterpret_cast<const char*>(data), size));

    // The current namespace holds a veth per name, paired in twos where
    // they can be and otherwise with a far end in the second namespace;
    // the second one holds only the names' mounts and processes.
    netns::Discovery discovery;
    discovery.namespaces.resize(2);
    discovery.namespaces[0].id = netns::NamespaceId{.device = 4, .inode = 4026531840};
    discovery.namespaces[0].current = true;
    discovery.namespaces[1].id = netns::NamespaceId{.device = 4, .inode = 4026532000};
    hostreport::HostReading reading;
    reading.namespaces.resize(2);
    auto& here = reading.namespaces[0];
    for (std::size_t i = 0; i < names.size(); ++i) {
        rtnetlink::LinkRecord link;
        link.index = static_cast<std::int64_t>(i) + 1;
        link.name = names[i];
        link.kind = i % 3 == 2 ? names[i] : "veth";
        link.parentIndex = static_cast<std::int64_t>(i ^ 1U) + 1;
        here.dump.links.links.push_back(link);
        here.remotePeers.emplace_back();
        if (i == names.size() - 1 && i % 2 == 0) {
            here.dump.links.links.back().linkNetnsId = 0;
            here.remotePeers.back() = pairing::PeerInNamespace{names[0], 4026532000};
        }
        discovery.namespaces[1].mountPaths.push_back({names[i], static_cast<pid_t>(i + 1)});
        if (i < 3) {
            discovery.namespaces[1].lowestProcesses.push_back(
                {static_cast<pid_t>(i + 1), names[i]});
        }
    }
    here.dump.addresses.addresses.resize(names.size());
    discovery.namespaces[1].processCount = names.size() + 1;

    const std::string document = writtenDocument(discovery, reading);
    FUZZ_CHECK(!document.empty() && document.back() == '\n');

    rapidjson::Document parsed;
    parsed.Parse<rapidjson::kParseValidateEncodingFlag>(document.data(), document.size() - 1);
    if (parsed.HasParseError()) {
        std::fprintf(stderr, "%s at %zu\n", rapidjson::GetParseError_En(parsed.GetParseError()),
                     parsed.GetErrorOffset());
    }
    FUZZ_CHECK(!parsed.HasParseError() && parsed.IsObject());
    FUZZ_CHECK(parsed["schema"].IsInt() && parsed["schema"].GetInt() == 1);
    const auto& spaces = parsed["namespaces"];
    FUZZ_CHECK(spaces.IsArray() && spaces.Size() == 2);
    const auto& links = spaces[0]["links"];
    FUZZ_CHECK(links.IsArray() && links.Size() == names.size());
    const auto& paths = spaces[1]["paths"];
    FUZZ_CHECK(paths.IsArray() && paths.Size() == names.size());
    for (rapidjson::SizeType i = 0; i < links.Size(); ++i) {
        FUZZ_CHECK(holds(links[i]["name"], escaped(names[i])));
        FUZZ_CHECK(holds(paths[i]["path"], headerEscaped(names[i])));
        const auto& peer = links[i]["peer"];
        FUZZ_CHECK(peer.IsNull() == links[i]["peerUnknown"].GetBool() ||
                   !holds(links[i]["kind"], "veth"));
    }
    const auto& lowest = spaces[1]["processes"]["lowest"];
    for (rapidjson::SizeType i = 0; i < lowest.Size(); ++i)
        FUZZ_CHECK(holds(lowest[i]["comm"], headerEscaped(names[i])));

    if (const char* file = std::getenv("JSON_DOCUMENTS")) {
        std::ofstream(file, std::ios::app | std::ios::binary) << document;
    }
    return 0;
}

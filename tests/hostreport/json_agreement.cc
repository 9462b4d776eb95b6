// SPDX-License-Identifier: MIT
#include "json_agreement.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "host_harness.h"

namespace linkreport::testing {
namespace {

// Adds the quotes and escapes nothing inside them, so a path passed here must hold no single quote
// of its own.
std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// Serves both public functions: a null text leaves report.txt unwritten and drops the last
// argument.
std::string check(const std::string& document, const std::string* text) {
    char directory[] = "/tmp/lrjson-XXXXXX";
    if (::mkdtemp(directory) == nullptr) return "mkdtemp failed";
    const std::string documentFile = std::string(directory) + "/document.json";
    const std::string textFile = std::string(directory) + "/report.txt";
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before python3 opens it.
    std::ofstream(documentFile, std::ios::binary) << document;
    if (text != nullptr) std::ofstream(textFile, std::ios::binary) << *text;
    const ShellResult checked =
        runShell("python3 " + quoted(LINKREPORT_JSON_CHECK) + " " + quoted(LINKREPORT_SCHEMA) +
                 " " + quoted(documentFile) + (text != nullptr ? " " + quoted(textFile) : ""));
    runShell("rm -rf " + quoted(directory));
    if (checked.waitStatus == 0) return "";
    // Callers read "" as success, so a checker that failed without printing still has to yield
    // some words.
    return checked.output.empty() ? "json_check.py failed" : checked.output;
}

}  // namespace

std::string jsonCheckUnavailable() {
    // Each missing tool prints its reason and exits 1 at once; that output becomes the skip
    // message, and a missing jq is reported before python3 is tried.
    const ShellResult found = runShell(
        "command -v jq >/dev/null || { echo jq is not installed; exit 1; }\n"
        "python3 -c 'import jsonschema' 2>/dev/null || "
        "{ echo python3 with its jsonschema module is not installed; exit 1; }\n");
    return found.waitStatus == 0 ? "" : found.output;
}

std::string jsonDisagreement(const std::string& document, const std::string& text) {
    return check(document, &text);
}

std::string jsonInvalidity(const std::string& document) {
    return check(document, nullptr);
}

}  // namespace linkreport::testing

// SPDX-License-Identifier: MIT
// Checks a linkreport-all --json document with json_check.py: strict UTF-8,
// parsed alike by Python's json and by jq, valid against the schema, and
// read back to the text report of the same run, byte for byte.
#pragma once

#include <string>

namespace linkreport::testing {

// Why documents cannot be checked here (python3, its jsonschema module or
// jq is missing), or "" when they can.
std::string jsonCheckUnavailable();

// "" when `document` passes every check and renders to `text`; otherwise
// the checker's account of the first failure.
std::string jsonDisagreement(const std::string& document, const std::string& text);

// The same checks without a text to read back to.
std::string jsonInvalidity(const std::string& document);

}  // namespace linkreport::testing

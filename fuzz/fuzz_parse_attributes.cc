// SPDX-License-Identifier: MIT
// parseAttributes on arbitrary bytes: either the whole run fails with EINVAL
// and no attributes, or the attributes tile the run in order, each one
// re-encoding to the bytes it was read from.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_check.h"
#include "rtnetlink/attributes.h"

using namespace linkreport::rtnetlink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto result = parseAttributes(bytes);
    if (result.error) {
        FUZZ_CHECK(result.attributes.empty());
        FUZZ_CHECK(result.error->systemCode == EINVAL && !result.error->interruptedDump);
        return 0;
    }
    std::size_t offset = 0;
    for (const auto& attribute : result.attributes) {
        FUZZ_CHECK(offset + 4 <= size);
        FUZZ_CHECK(attribute.value.data() == data + offset + 4 || attribute.value.empty());
        FUZZ_CHECK(linkreport::fuzz::liesWithin(attribute.value, bytes));
        const auto encoded = encodeAttribute(attribute.type, attribute.value);
        const std::size_t length = 4 + attribute.value.size();
        FUZZ_CHECK(encoded.size() == alignTo4(length));
        FUZZ_CHECK(std::equal(encoded.begin(),
                              encoded.begin() + static_cast<std::ptrdiff_t>(length),
                              bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
        offset += alignTo4(length);
    }
    // Only a tail too short for a header may be left over.
    FUZZ_CHECK(offset >= size || size - offset < 4);
    return 0;
}

#include "rtnetlink/attributes.h"

#include <algorithm>
#include <cerrno>

#include "rtnetlink/wire.h"

namespace linkreport::rtnetlink {

std::vector<std::uint8_t> encodeAttribute(std::uint16_t type, std::span<const std::uint8_t> value) {
    std::vector<std::uint8_t> out;
    out.reserve(alignTo4(4 + value.size()));
    wire::append(out, static_cast<std::uint16_t>(4 + value.size()));
    wire::append(out, type);
    out.insert(out.end(), value.begin(), value.end());
    out.resize(alignTo4(out.size()), 0);
    return out;
}

AttributeList parseAttributes(std::span<const std::uint8_t> bytes) {
    AttributeList list;
    // Kernel attributes are mostly 8 bytes long: one allocation then holds
    // the whole run instead of a series of regrowths.
    list.attributes.reserve(bytes.size() / 8 + 1);
    std::size_t offset = 0;
    while (bytes.size() - offset >= 4) {
        const auto length = wire::read<std::uint16_t>(bytes, offset);
        const auto type = wire::read<std::uint16_t>(bytes, offset + 2);
        if (length < 4 || length > bytes.size() - offset) {
            return AttributeList{{}, systemError(EINVAL)};
        }
        list.attributes.push_back(RouteAttribute{type, bytes.subspan(offset + 4, length - 4U)});
        // The last attribute may stand without its alignment bytes; the walk
        // then simply has nothing left.
        offset += std::min(alignTo4(length), bytes.size() - offset);
    }
    return list;
}

}  // namespace linkreport::rtnetlink

// SPDX-License-Identifier: MIT
// Reading and writing host-order fields in netlink bytes. Callers check
// that the field lies inside the span first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace linkreport::rtnetlink::wire {

template <typename T>
T read(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.subspan(offset, sizeof(T)).data(), sizeof(T));
    return value;
}

template <typename T>
void write(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
    std::memcpy(bytes.subspan(offset, sizeof(T)).data(), &value, sizeof(T));
}

template <typename T>
void append(std::vector<std::uint8_t>& out, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

// A kernel text: the value less its last byte, which the kernel sends as the
// terminating NUL. Earlier bytes are kept whatever they are.
inline std::string textLessLastByte(std::span<const std::uint8_t> value) {
    if (value.empty()) return {};
    return std::string(value.begin(), value.end() - 1);
}

}  // namespace linkreport::rtnetlink::wire

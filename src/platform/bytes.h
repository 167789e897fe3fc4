/*
 * Provides the shared byte types, an owning vector and a borrowed span, with conversions that
 * carry text over byte for byte, whatever its encoding.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string toString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Copies nothing: the result is valid only while the characters behind `text` stay alive and in
// place.
inline ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace platform

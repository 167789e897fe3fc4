#pragma once

// Little-endian fields of tunnel datagrams and reliable-stream segments. Offsets count from
// the first byte of the view given, also when it is a slice of a larger buffer.

#include <cstdint>
#include <optional>

#include "platform/bytes.h"

namespace tunnel::Wire {

using platform::ByteView;
using platform::Bytes;

inline std::optional<std::uint32_t> u32(ByteView bytes, std::ptrdiff_t at) {
  if (at < 0 || bytes.size() < static_cast<std::size_t>(at) + 4) return std::nullopt;
  const auto* p = bytes.data() + at;
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline std::optional<std::uint64_t> u64(ByteView bytes, std::ptrdiff_t at) {
  if (at < 0 || bytes.size() < static_cast<std::size_t>(at) + 8) return std::nullopt;
  const auto* p = bytes.data() + at;
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

inline void appendU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void appendU64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void putU32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void putU64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace tunnel::Wire

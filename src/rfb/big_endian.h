#pragma once

// Big-endian fields of RFB messages. Offsets count from the first byte of the view given.
// Reading past the end is a programming error: callers check the length first.

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "rfb/precondition.h"

namespace rfb {

inline void appendU16(platform::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void appendU32(platform::Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline std::uint32_t u32(platform::ByteView bytes, std::size_t at) {
  require(at <= bytes.size() && bytes.size() - at >= 4, "u32 read past the end of the buffer");
  const auto* p = bytes.data() + at;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline std::uint16_t u16(platform::ByteView bytes, std::size_t at) {
  require(at <= bytes.size() && bytes.size() - at >= 2, "u16 read past the end of the buffer");
  const auto* p = bytes.data() + at;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace rfb

#pragma once

// The arithmetic that pixel reading shares between PixelFormat and PixelConverter.

#include <cstddef>
#include <cstdint>

namespace rfb::pixel_channel {

// A source pixel value from `count` bytes: little-endian takes the first four bytes, byte k
// weighted 2^(8k); big-endian shifts every byte in, so that the last four count.
inline std::uint32_t readValue(const std::uint8_t* bytes, std::size_t count, bool bigEndian) {
  std::uint32_t v = 0;
  if (bigEndian) {
    for (std::size_t k = 0; k < count; ++k) v = (v << 8) | bytes[k];
  } else {
    const std::size_t n = count < 4 ? count : 4;
    for (std::size_t k = 0; k < n; ++k) v |= std::uint32_t{bytes[k]} << (8 * k);
  }
  return v;
}

inline std::uint32_t extract(std::uint32_t value, std::uint32_t shift, std::uint16_t max) {
  return shift >= 32 ? 0 : (value >> shift) & max;
}

// A channel value scaled to 0...255, truncating.
inline std::uint32_t scale(std::uint32_t value, std::uint16_t max) {
  if (max == 0) return 0;
  if (max == 255) return value;
  return value * 255 / max;
}

}  // namespace rfb::pixel_channel

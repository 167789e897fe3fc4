#pragma once

// Turns pixels of a true-colour format into the framebuffer's 32-bit words 0xAARRGGBB
// (bytes blue, green, red, 255 in memory), alpha always opaque. Built once per pixel
// format, then read-only; the per-channel scaling is precomputed into tables.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/bytes.h"
#include "rfb/pixel_format.h"

namespace rfb {

class PixelConverter {
 public:
  explicit PixelConverter(const PixelFormat& format);

  int bytesPerPixel() const { return bytesPerPixel_; }
  int bytesPerCPixel() const { return bytesPerCPixel_; }
  // The format is laid out exactly like the framebuffer, so pixels are copied.
  bool native() const { return native_; }
  bool bigEndian() const { return bigEndian_; }

  // Converts `pixels` source pixels of `bytesEach` bytes from the front of `source` into the
  // front of `into`; both hold at least that much.
  void convert(platform::ByteView source, std::size_t pixels, std::size_t bytesEach, std::span<std::uint32_t> into) const;
  // One source pixel of `count` bytes taken from the front of `source`.
  std::uint32_t pack(platform::ByteView source, std::size_t count) const;

 private:
  struct Channel {
    std::uint32_t shift = 0;
    std::uint16_t max = 0;
    std::uint32_t position = 0;
    // max + 1 entries of the scaled value already at `position`; empty for max >= 256.
    std::vector<std::uint32_t> levels;

    Channel(std::uint32_t shift, std::uint16_t max, std::uint32_t position);
    std::uint32_t contribution(std::uint32_t value) const;
  };

  std::uint32_t packOne(const std::uint8_t* source, std::size_t count) const;
  template <std::size_t BytesEach>
  void convertFixed(const std::uint8_t* in, std::size_t pixels, std::uint32_t* out) const;

  int bytesPerPixel_;
  int bytesPerCPixel_;
  bool native_;
  bool bigEndian_;
  Channel red_;
  Channel green_;
  Channel blue_;
};

}  // namespace rfb

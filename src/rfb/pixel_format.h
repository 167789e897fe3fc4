#pragma once

// An RFB pixel format: how a pixel value is laid out in bytes and where its colour channels lie.

#include <array>
#include <cstdint>

#include "platform/bytes.h"

namespace rfb {

struct RGB8 {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const RGB8&, const RGB8&) = default;
};

struct PixelFormat {
  static constexpr std::size_t wireSize = 16;

  std::uint8_t bitsPerPixel = 0;
  std::uint8_t depth = 0;
  bool bigEndian = false;
  bool trueColor = false;
  std::uint16_t redMax = 0;
  std::uint16_t greenMax = 0;
  std::uint16_t blueMax = 0;
  std::uint8_t redShift = 0;
  std::uint8_t greenShift = 0;
  std::uint8_t blueShift = 0;

  // 32 bits, depth 24, little-endian, true colour, 8 bits a channel at 16/8/0: the bytes
  // of a pixel are blue, green, red, unused, which is the framebuffer's own layout.
  static const PixelFormat preferred;
  static const PixelFormat rgb565;

  int bytesPerPixel() const { return bitsPerPixel / 8; }
  // The size of a ZRLE compressed pixel (CPIXEL).
  int bytesPerCPixel() const { return bitsPerPixel == 32 && depth <= 24 ? 3 : bytesPerPixel(); }

  std::array<std::uint8_t, wireSize> encode() const;
  // Throws RFBError::invalidProtocol("pixel format") for fewer than 16 bytes; padding is ignored.
  static PixelFormat decode(platform::ByteView bytes);

  // Each channel of one pixel scaled to 8 bits; the pixel is taken from the front of `bytes`,
  // which holds at least bytesPerPixel() (respectively bytesPerCPixel()) bytes.
  RGB8 rgbFromPixelBytes(platform::ByteView bytes) const;
  RGB8 rgbFromCPixel(platform::ByteView bytes) const;

  friend bool operator==(const PixelFormat&, const PixelFormat&) = default;
};

inline constexpr PixelFormat PixelFormat::preferred{32, 24, false, true, 255, 255, 255, 16, 8, 0};
inline constexpr PixelFormat PixelFormat::rgb565{16, 16, false, true, 31, 63, 31, 11, 5, 0};

// Writes a 16-bit value big-endian at `at`, which the caller keeps inside `out`.
void writeU16(std::uint16_t value, std::span<std::uint8_t> out, std::size_t at);

}  // namespace rfb

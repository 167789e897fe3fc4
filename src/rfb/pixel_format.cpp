/*
 * Converts a PixelFormat to and from its 16-byte wire form and reads the colour of a single pixel
 * laid out in such a format. encode and decode rely on the same byte offsets, so a change to one
 * needs the same change in the other. Both pixel readers end in rgbOf and differ only in the
 * number of bytes they take.
 */
#include "rfb/pixel_format.h"

#include "rfb/pixel_channel.h"
#include "rfb/precondition.h"
#include "rfb/rfb_error.h"

namespace rfb {
namespace {

// For rgb565 count is 2, and the value is split at shifts 11, 5 and 0 with maxima 31, 63 and 31.
RGB8 rgbOf(const PixelFormat& format, platform::ByteView bytes, int count) {
  require(count >= 0 && bytes.size() >= static_cast<std::size_t>(count), "pixel bytes shorter than one pixel");
  const auto v = pixel_channel::readValue(bytes.data(), static_cast<std::size_t>(count), format.bigEndian);
  const auto channel = [v](std::uint8_t shift, std::uint16_t max) {
    return static_cast<std::uint8_t>(pixel_channel::scale(pixel_channel::extract(v, shift, max), max));
  };
  return {channel(format.redShift, format.redMax), channel(format.greenShift, format.greenMax),
          channel(format.blueShift, format.blueMax)};
}

}  // namespace

void writeU16(std::uint16_t value, std::span<std::uint8_t> out, std::size_t at) {
  require(at + 2 <= out.size(), "u16 written past the end of the buffer");
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

std::array<std::uint8_t, PixelFormat::wireSize> PixelFormat::encode() const {
  // Zero-filled, so the padding in bytes 13 to 15 goes out as zeros.
  std::array<std::uint8_t, wireSize> out{};
  out[0] = bitsPerPixel;
  out[1] = depth;
  out[2] = bigEndian ? 1 : 0;
  out[3] = trueColor ? 1 : 0;
  writeU16(redMax, out, 4);
  writeU16(greenMax, out, 6);
  writeU16(blueMax, out, 8);
  out[10] = redShift;
  out[11] = greenShift;
  out[12] = blueShift;
  return out;
}

PixelFormat PixelFormat::decode(platform::ByteView bytes) {
  if (bytes.size() < wireSize) throw RFBError::invalidProtocol("pixel format");
  // The bytes widen to int before the shift, so the high one is kept: 0x01, 0x02 gives 258.
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]); };
  PixelFormat format;
  format.bitsPerPixel = bytes[0];
  format.depth = bytes[1];
  // Some servers write 255 for true: any non-zero byte is true.
  format.bigEndian = bytes[2] != 0;
  format.trueColor = bytes[3] != 0;
  format.redMax = u16(4);
  format.greenMax = u16(6);
  format.blueMax = u16(8);
  format.redShift = bytes[10];
  format.greenShift = bytes[11];
  format.blueShift = bytes[12];
  return format;
}

RGB8 PixelFormat::rgbFromPixelBytes(platform::ByteView bytes) const { return rgbOf(*this, bytes, bytesPerPixel()); }

RGB8 PixelFormat::rgbFromCPixel(platform::ByteView bytes) const { return rgbOf(*this, bytes, bytesPerCPixel()); }

}  // namespace rfb

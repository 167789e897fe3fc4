/*
 * Decodes a pixel format from the input, checks that it survives encoding, then converts the
 * remaining bytes in bulk and compares each result with the same pixel packed singly.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rfb/pixel_converter.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_error.h"

// The first 16 bytes are a pixel format from the wire; the rest are pixels in it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView input(data, size);
  rfb::PixelFormat format;
  try {
    format = rfb::PixelFormat::decode(input);
  } catch (const rfb::RFBError&) {
    // Any 16 bytes must decode, so only shorter input may be refused; returning here also keeps
    // subspan(16) below within the input.
    if (size >= 16) std::abort();
    return 0;
  }
  const auto wire = format.encode();
  if (rfb::PixelFormat::decode(wire) != format) std::abort();

  const rfb::PixelConverter converter(format);
  const auto pixels = input.subspan(16);
  for (const int each : {converter.bytesPerPixel(), converter.bytesPerCPixel()}) {
    if (each <= 0) continue;
    const auto bytesEach = static_cast<std::size_t>(each);
    // Rounds down, so a trailing partial pixel is left out: 10 bytes at 3 each give 3 pixels and
    // the last byte goes unused.
    const std::size_t count = pixels.size() / bytesEach;
    std::vector<std::uint32_t> out(count);
    converter.convert(pixels, count, bytesEach, out);
    for (std::size_t i = 0; i < count; ++i) {
      const auto pixel = pixels.subspan(i * bytesEach, bytesEach);
      // The top byte of each converted pixel must be 0xFF, whatever the format.
      if (out[i] != converter.pack(pixel, bytesEach) || (out[i] >> 24) != 0xFF) std::abort();
    }
  }
  if (format.bytesPerPixel() > 0 && pixels.size() >= static_cast<std::size_t>(format.bytesPerPixel())) {
    (void)format.rgbFromPixelBytes(pixels);
  }
  if (format.bytesPerCPixel() > 0 && pixels.size() >= static_cast<std::size_t>(format.bytesPerCPixel())) {
    (void)format.rgbFromCPixel(pixels);
  }
  return 0;
}

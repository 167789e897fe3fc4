// Hostile ZRLE data for a small rectangle at a hostile position: only the protocol error, no
// write outside the framebuffer, and every encoding that decodes fits the bound the client
// keeps of a rectangle's inflated output.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rfb/encoding/zrle_decoder.h"
#include "rfb/framebuffer.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  static const rfb::PixelFormat formats[] = {rfb::PixelFormat::preferred, rfb::PixelFormat::rgb565,
                                             rfb::PixelFormat{32, 32, true, true, 1023, 255, 7, 20, 8, 0},
                                             rfb::PixelFormat{8, 8, false, true, 7, 7, 3, 5, 2, 0}};
  const auto& format = formats[data[0] % 4];
  const std::ptrdiff_t width = data[1] % 150;
  const std::ptrdiff_t height = data[2] % 150;
  const std::ptrdiff_t x = static_cast<std::int8_t>(data[3]) * 2;
  const std::ptrdiff_t y = static_cast<std::int8_t>(data[4]) * 2;
  const platform::ByteView inflated(data + 5, size - 5);
  rfb::Framebuffer fb(100, 80);
  try {
    rfb::ZRLEDecoder::decode(inflated, x, y, width, height, format, fb);
    if (inflated.size() > rfb::ZRLEDecoder::maximumInflatedSize(width, height, format)) std::abort();
  } catch (const rfb::RFBError& error) {
    if (error.kind() != rfb::RFBError::Case::protocolError) std::abort();
  }
  return 0;
}

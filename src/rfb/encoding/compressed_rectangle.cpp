/*
 * Works out how many bytes a rectangle may inflate to, inflates with that as the limit, and then
 * compares what came out with the bound. Raw zlib pixels must match their size exactly and are
 * returned, while ZRLE output need only stay within its bound and is decoded into the framebuffer.
 */
#include "rfb/encoding/compressed_rectangle.h"

#include <algorithm>
#include <limits>
#include <string>

#include "rfb/encoding/inflate_stream.h"
#include "rfb/encoding/zrle_decoder.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_error.h"

namespace rfb {

namespace {

// Clamps instead of truncating: with a 32-bit size_t, a bound of 2^32 + 16 would otherwise become
// 16.
std::size_t asLimit(std::uint64_t bytes) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::size_t>::max()));
}

RFBError pastTheCeiling(std::uint64_t ceiling) {
  return RFBError::protocolError("Compressed rectangle inflates to more than " + std::to_string(ceiling) + " bytes");
}

}  // namespace

InflateStream::Result inflateZlibRectangle(InflateStream& stream, platform::ByteView payload, std::ptrdiff_t width,
                                           std::ptrdiff_t height, const PixelFormat& format, std::uint64_t ceiling,
                                           const std::atomic<bool>* stopRequested) {
  // Widened before multiplying, because 65535 × 65535 × 4 needs more than 32 bits. A width or
  // height of zero or less expects no bytes.
  const std::uint64_t expected = width > 0 && height > 0 ? static_cast<std::uint64_t>(width) *
                                                               static_cast<std::uint64_t>(height) *
                                                               static_cast<std::uint64_t>(format.bytesPerPixel())
                                                         : 0;
  if (expected > ceiling) throw pastTheCeiling(ceiling);
  auto inflated = stream.inflate(payload, asLimit(expected), stopRequested);
  // produced() also counts dropped bytes, so output that is too long is caught although only the
  // expected amount was kept.
  if (inflated.produced() != expected)
    throw RFBError::protocolError("zlib rectangle inflated to " + std::to_string(inflated.produced()) +
                                  " bytes, expected " + std::to_string(expected));
  return inflated;
}

void decodeZRLERectangle(InflateStream& stream, platform::ByteView payload, std::ptrdiff_t x, std::ptrdiff_t y,
                         std::ptrdiff_t width, std::ptrdiff_t height, const PixelFormat& format, Framebuffer& into,
                         std::uint64_t ceiling, const std::atomic<bool>* stopRequested) {
  // A legal bound past the ceiling is only reached by tiles sent raw; most such rectangles
  // compress to far less, so only output that really passes the ceiling fails.
  const auto legal = ZRLEDecoder::maximumInflatedSize(width, height, format);
  const auto kept = std::min(legal, ceiling);
  const auto inflated = stream.inflate(payload, asLimit(kept), stopRequested);
  if (inflated.overflowed()) {
    // The smaller bound picks the message: with legal 1000 and ceiling 600, 700 bytes pass the
    // ceiling; with ceiling 2000, 1001 bytes are unused bytes.
    if (kept < legal) throw pastTheCeiling(ceiling);
    throw RFBError::protocolError("ZRLE rectangle had unused bytes");
  }
  ZRLEDecoder::decode(inflated.bytes(), x, y, width, height, format, into);
}

}  // namespace rfb

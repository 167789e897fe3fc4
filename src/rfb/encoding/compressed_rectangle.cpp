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

std::size_t asLimit(std::uint64_t bytes) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

InflateStream::Result inflateZlibRectangle(InflateStream& stream, platform::ByteView payload, std::ptrdiff_t width,
                                     std::ptrdiff_t height, const PixelFormat& format) {
  const std::uint64_t expected = width > 0 && height > 0 ? static_cast<std::uint64_t>(width) *
                                                               static_cast<std::uint64_t>(height) *
                                                               static_cast<std::uint64_t>(format.bytesPerPixel())
                                                         : 0;
  auto inflated = stream.inflate(payload, asLimit(expected));
  if (inflated.produced() != expected)
    throw RFBError::protocolError("zlib rectangle inflated to " + std::to_string(inflated.produced()) +
                                  " bytes, expected " + std::to_string(expected));
  return inflated;
}

void decodeZRLERectangle(InflateStream& stream, platform::ByteView payload, std::ptrdiff_t x, std::ptrdiff_t y,
                         std::ptrdiff_t width, std::ptrdiff_t height, const PixelFormat& format, Framebuffer& into) {
  const auto inflated = stream.inflate(payload, asLimit(ZRLEDecoder::maximumInflatedSize(width, height, format)));
  if (inflated.overflowed()) throw RFBError::protocolError("ZRLE rectangle had unused bytes");
  ZRLEDecoder::decode(inflated.bytes(), x, y, width, height, format, into);
}

}  // namespace rfb

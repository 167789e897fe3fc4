// The two cursor bodies of a framebuffer update: the rich cursor (pixels in the session's
// format and a bitmask) and the system's own alpha cursor (premultiplied B, G, R, A words
// with a scale). Both are read whole before the update is applied.

#include <algorithm>
#include <string>

#include "rfb/pixel_converter.h"
#include "rfb/rfb_error.h"
#include "rfb/rfb_reader.h"
#include "rfb/rfb_session.h"
#include "rfb/session_text.h"

namespace rfb {
namespace {

// Longest side either cursor reader accepts, so a shape holds at most 512 x 512 = 262144 pixels.
constexpr int kLargestCursor = 512;

}  // namespace

boost::asio::awaitable<RFBCursor> RFBSession::readCursor(int hotspotX, int hotspotY, int width, int height) {
  // An empty shape ends here before any pixel or mask byte is read.
  if (width <= 0 || height <= 0) co_return RFBCursor::hidden();
  if (width > kLargestCursor || height > kLargestCursor)
    throw RFBError::protocolError("Cursor is " + sizeText(width, height));
  const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const auto bytesEach = static_cast<std::size_t>(format_.bytesPerPixel());
  const auto pixelBytes = co_await reader_->readExactly(count * bytesEach);
  // Each mask row is padded to whole bytes: a width of 17 takes (17 + 7) / 8 = 3.
  const auto rowBytes = static_cast<std::size_t>((width + 7) / 8);
  const auto mask = co_await reader_->readExactly(rowBytes * static_cast<std::size_t>(height));
  std::vector<std::uint32_t> pixels(count);
  PixelConverter(format_).convert(pixelBytes, count, bytesEach, pixels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 of its row, shifted right
      // by 5.
      const auto bit = mask[static_cast<std::size_t>(y) * rowBytes + static_cast<std::size_t>(x / 8)] >> (7 - x % 8) & 1;
      // Pixels outside the mask become zero, which in premultiplied form is fully transparent.
      if (bit == 0) pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = 0;
    }
  // Both sides are at least 1 here, so the clamp bounds are in order; hotspot 20 on a 16-wide
  // cursor becomes 15.
  co_return RFBCursor(width, height, std::clamp(hotspotX, 0, width - 1), std::clamp(hotspotY, 0, height - 1),
                      std::move(pixels), 1);
}

boost::asio::awaitable<RFBCursor> RFBSession::readAlphaCursor(int hotspotX, int hotspotY, int width, int height) {
  // The scale byte is read before the empty check because an empty cursor carries it too; left
  // unread, it would be taken for the start of the next rectangle.
  const int scale = co_await reader_->readU8();
  if (width <= 0 || height <= 0) co_return RFBCursor::hidden();
  if (width > kLargestCursor || height > kLargestCursor)
    throw RFBError::protocolError("Cursor is " + sizeText(width, height));
  const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const auto bytes = co_await reader_->readExactly(count * 4);
  std::vector<std::uint32_t> pixels(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto* p = &bytes[i * 4];
    // Built by shifts, so the host's byte order does not matter: bytes 10 20 30 FF (hex) give
    // 0xFF302010.
    pixels[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  }
  // A scale of 0 counts as 1.
  co_return RFBCursor(width, height, std::clamp(hotspotX, 0, width - 1), std::clamp(hotspotY, 0, height - 1),
                      std::move(pixels), std::max(scale, 1));
}

}  // namespace rfb

// Reading framebuffer updates and server cut text. An update is read whole, every body
// checked against its limit before it is read; then the next request is written; only
// then is the update applied.

#include <string>

#include "rfb/framebuffer.h"
#include "rfb/pending_rectangle.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_error.h"
#include "rfb/rfb_reader.h"
#include "rfb/rfb_session.h"
#include "rfb/session_text.h"

namespace rfb {
namespace {

// Bounds the sum over one update, on top of the limits for single bodies: four raw rectangles of
// 64 MiB just fit, and anything more is refused.
constexpr std::int64_t kUpdateLimit = 268'435'456;
constexpr std::uint64_t kRawLimit = 67'108'864;
constexpr std::uint32_t kCompressedLimit = 67'108'864;
constexpr std::uint32_t kVideoLimit = 33'554'432;
constexpr std::int64_t kClipboardLimit = 8'388'608;
// Pixel bytes one banded full-refresh request asks for.
constexpr std::int64_t kRefreshBandBytes = 16'777'216;

// Tells picture content from cursor, pointer, resize and pixel-scroll rectangles. The answer
// decides whether a banded refresh moves on and whether the update is counted; an empty area does
// neither.
bool isPixelRectangle(const PendingRectangle& rectangle, int width, int height) {
  if (width == 0 || height == 0) return false;
  return std::holds_alternative<PendingRectangle::Raw>(rectangle.value) ||
         std::holds_alternative<PendingRectangle::Copy>(rectangle.value) ||
         std::holds_alternative<PendingRectangle::ZRLE>(rectangle.value) ||
         std::holds_alternative<PendingRectangle::Zlib>(rectangle.value) ||
         std::holds_alternative<PendingRectangle::Video>(rectangle.value);
}

}  // namespace

// Number of rows to ask for from row on. At 7680 x 4320 with 4 bytes per pixel a row is 30720
// bytes, so a band is 546 rows; the eighth band starts at row 3822 and gets the remaining 498.
std::int64_t RFBSession::refreshBand(std::int64_t width, std::int64_t height, std::int64_t row) const {
  const std::int64_t rowBytes = width * format_.bytesPerPixel();
  // A zero width would divide by zero, so it yields one row.
  std::int64_t band = rowBytes > 0 ? kRefreshBandBytes / rowBytes : 1;
  // A row larger than the whole band budget still gets one row, so the refresh keeps advancing.
  return std::min<std::int64_t>(std::max<std::int64_t>(band, 1), height - row);
}

boost::asio::awaitable<void> RFBSession::handleFramebufferUpdate() {
  // The previous update has been applied, or the session has ended.
  reader_->releaseBodies();
  // A padding byte stands before the rectangle count.
  co_await reader_->skip(1);
  const auto count = co_await reader_->readU16();
  std::vector<PendingRectangle> rectangles;
  rectangles.reserve(count);
  std::int64_t total = 0;
  bool pixelsSeen = false;
  std::optional<std::pair<int, int>> resize;
  std::optional<std::size_t> cursorAt;

  for (unsigned i = 0; i < count; ++i) {
    checkCancelled();
    const auto [x, y, width, height, encoding] = co_await reader_->readRectangleHeader();
    // The count is only an upper bound: this marker ends the update early.
    if (encoding == RFBEncoding::lastRect) break;
    // Logged once per session; rectangles that carry no picture and empty ones leave the flag
    // unset for a later one.
    if (!hasLoggedPixelRectangle_ && encoding != RFBEncoding::cursor && encoding != RFBEncoding::pointerPosition &&
        encoding != RFBEncoding::desktopSize && encoding != RFBEncoding::zezudazudoAlphaCursor && width != 0 &&
        height != 0) {
      hasLoggedPixelRectangle_ = true;
      log("First rectangle " + sizeText(width, height) + ", encoding " + std::to_string(encoding));
    }
    auto rectangle = co_await readRectangle(x, y, width, height, encoding);
    if (const auto* body = rectangle.body()) total += std::ssize(*body);
    // Cursor pixels are held decoded at 4 bytes each, so a 64 x 64 cursor adds 16384. A cursor
    // that is replaced further down has still been counted.
    if (const auto* c = std::get_if<PendingRectangle::Cursor>(&rectangle.value))
      total += 4 * std::ssize(c->cursor.pixels());
    if (isPixelRectangle(rectangle, width, height)) pixelsSeen = true;
    // With several resizes in one update, the last one sets the size used for the next request.
    if (const auto* r = std::get_if<PendingRectangle::Resize>(&rectangle.value)) resize.emplace(r->width, r->height);
    if (std::holds_alternative<PendingRectangle::PixelScroll>(rectangle.value)) {
      bool wasConfirmed = false;
      {
        std::lock_guard guard(trafficLock_);
        // The exchange lets only the first such rectangle announce the feature, and the event is
        // emitted after the lock is released.
        wasConfirmed = std::exchange(pixelScrollConfirmed_, true);
      }
      if (!wasConfirmed) emit(RFBEvent::PixelScrollAvailable{});
    }
    if (total > kUpdateLimit)
      throw RFBError::protocolError("Framebuffer update is over " + std::to_string(kUpdateLimit) + " bytes");
    // Only the newest shape is ever shown: an earlier cursor of the same update gives up its
    // place to it rather than being held until the update is applied.
    if (std::holds_alternative<PendingRectangle::Cursor>(rectangle.value)) {
      if (cursorAt) {
        // The new shape takes the old one's slot. The stored index stays valid because the list
        // only grows at its end.
        rectangles[*cursorAt] = std::move(rectangle);
        continue;
      }
      cursorAt = rectangles.size();
    }
    rectangles.push_back(std::move(rectangle));
  }

  std::int64_t width = framebuffer_->width();
  std::int64_t height = framebuffer_->height();
  // The resize itself is applied only at the end, so framebuffer_ still has the old size; the next
  // request must use the new one. The refresh starts over at the top row.
  if (resize) {
    refreshRow_ = 0;
    width = resize->first;
    height = resize->second;
  } else if (pixelsSeen && refreshRow_) {
    // The band just received is complete, so the refresh moves to the row after it, or ends once
    // that reaches the height. Updates without pixels leave the row where it is.
    const std::int64_t next = *refreshRow_ + refreshBand(width, height, *refreshRow_);
    if (next < height)
      refreshRow_ = static_cast<int>(next);
    else
      refreshRow_.reset();
  }
  auto request = updateRequest(static_cast<int>(width), static_cast<int>(height));
  co_await send(std::move(request));
  // Cursor-only and similar updates are left out of the total.
  if (pixelsSeen) {
    std::lock_guard guard(trafficLock_);
    ++trafficTotals_.updates;
  }
  apply(rectangles);
}

// Consumes the whole body of one rectangle, which leaves the reader at the next header. Nothing is
// drawn here; the result describes what to apply later.
boost::asio::awaitable<PendingRectangle> RFBSession::readRectangle(int x, int y, int width, int height,
                                                                  std::int32_t encoding) {
  switch (encoding) {
    case RFBEncoding::raw: {
      // Widened before multiplying: 65535 x 65535 pixels at 4 bytes is about 17 billion, which
      // would overflow 32 bits.
      const std::uint64_t size = std::uint64_t(width) * std::uint64_t(height) * std::uint64_t(format_.bytesPerPixel());
      if (size > kRawLimit) throw RFBError::protocolError("Raw rectangle is " + std::to_string(size) + " bytes");
      const auto bytes = co_await reader_->readBody(size);
      co_return PendingRectangle{PendingRectangle::Raw{x, y, width, height, bytes}};
    }
    case RFBEncoding::copyRect: {
      // The body is only the source position; the size comes from the header.
      const int fromX = co_await reader_->readU16();
      const int fromY = co_await reader_->readU16();
      co_return PendingRectangle{PendingRectangle::Copy{x, y, width, height, fromX, fromY}};
    }
    case RFBEncoding::zlib: {
      const auto payload = co_await reader_->readCompressed(kCompressedLimit);
      co_return PendingRectangle{PendingRectangle::Zlib{x, y, width, height, payload}};
    }
    case RFBEncoding::zrle: {
      const auto payload = co_await reader_->readCompressed(kCompressedLimit);
      co_return PendingRectangle{PendingRectangle::ZRLE{x, y, width, height, payload}};
    }
    case RFBEncoding::zezudazudoAlphaCursor: {
      // For cursor encodings the header's x and y are the hotspot, not a place on the screen.
      auto cursor = co_await readAlphaCursor(x, y, width, height);
      co_return PendingRectangle{PendingRectangle::Cursor{std::move(cursor)}};
    }
    case RFBEncoding::zezudazudoH264:
    case RFBEncoding::zezudazudoHEVC: {
      const auto length = co_await reader_->readU32();
      // The keyframe flag is the server's; a decoder finds keyframes by their parameter sets.
      co_await reader_->skip(1);
      // The length is checked after the flag byte, which precedes the payload on the wire, and
      // before any payload is read.
      if (length > kVideoLimit)
        throw RFBError::protocolError("Video picture is " + std::to_string(length) + " bytes");
      const auto codec = encoding == RFBEncoding::zezudazudoHEVC ? RFBVideoCodec::hevc : RFBVideoCodec::h264;
      const auto payload = co_await reader_->readBody(length);
      co_return PendingRectangle{PendingRectangle::Video{width, height, payload, codec}};
    }
    // This rectangle has no body: its arrival alone tells handleFramebufferUpdate that the server
    // supports pixel scrolling.
    case RFBEncoding::zezudazudoPixelScroll: co_return PendingRectangle{PendingRectangle::PixelScroll{}};
    case RFBEncoding::cursor: {
      auto cursor = co_await readCursor(x, y, width, height);
      co_return PendingRectangle{PendingRectangle::Cursor{std::move(cursor)}};
    }
    case RFBEncoding::pointerPosition: co_return PendingRectangle{PendingRectangle::Pointer{x, y}};
    case RFBEncoding::desktopSize:
      // The header's width and height are the new desktop size, and each must be from 1 to
      // kLargestDesktop.
      if (width < 1 || width > kLargestDesktop || height < 1 || height > kLargestDesktop)
        throw RFBError::protocolError("Desktop resize " + sizeText(width, height) + " is not usable");
      co_return PendingRectangle{PendingRectangle::Resize{width, height}};
    // The body length of an unknown encoding is unknown too, so it cannot be skipped and the
    // session cannot go on.
    default: throw RFBError::protocolError("Encoding " + std::to_string(encoding) + " is not supported");
  }
}

boost::asio::awaitable<void> RFBSession::handleCutText() {
  co_await reader_->skip(3);
  // Read as signed because a negative length marks the extended form: 0xFFFFFFF0 is -16, meaning
  // 16 bytes follow.
  const auto length = static_cast<std::int32_t>(co_await reader_->readU32());
  if (length < 0) {
    // Widened before negating, since the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const std::int64_t magnitude = -std::int64_t{length};
    if (magnitude >= kClipboardLimit)
      throw RFBError::protocolError("Extended clipboard is " + std::to_string(magnitude) + " bytes");
    // The content goes unused but must still be consumed, or the next message would be read from
    // its middle.
    co_await reader_->skip(static_cast<std::size_t>(magnitude));
    log("Ignored an extended clipboard message");
    co_return;
  }
  // The limit itself is refused, so the longest accepted text is 8388607 bytes.
  if (length >= kClipboardLimit) throw RFBError::protocolError("Clipboard is " + std::to_string(length) + " bytes");
  const auto text = co_await reader_->readExactly(static_cast<std::size_t>(length));
  emit(RFBEvent::Clipboard{decodeText(text)});
}

}  // namespace rfb

/*
 * Builds each server message as bytes in a new buffer, with no state between calls. header()
 * writes the 12 bytes that start a rectangle, and the functions for video and cursors append their
 * body behind it. The finished rectangles then go through update(), which puts the message head
 * and their count in front, while serverInit() and cutText() make whole messages that must not be
 * wrapped. Numbers pass through u16Field() or u32Field() before they are narrowed.
 */
#include "server/server_messages.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "rfb/big_endian.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_encoding.h"

namespace server::ServerMessages {

namespace {

using platform::Bytes;

// The wide parameter takes an int or a large count before anything is cut off. A plain cast would
// turn 70000 into 4464 and -1 into 65535; here they become 65535 and 0.
std::uint16_t u16Field(long long value) { return static_cast<std::uint16_t>(std::clamp<long long>(value, 0, 0xFFFF)); }

// A size_t can be wider than the field; the cap gives the largest u32 where a cast would keep only
// the low 32 bits.
std::uint32_t u32Field(std::size_t value) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// `bodyBytes` only reserves room: the caller must append the body itself. The cast of `encoding`
// keeps its bits, so a negative number goes out in two's complement, -1 as FF FF FF FF.
Bytes header(long long x, long long y, long long width, long long height, std::int32_t encoding,
             std::size_t bodyBytes = 0) {
  Bytes out;
  out.reserve(12 + bodyBytes);
  rfb::appendU16(out, u16Field(x));
  rfb::appendU16(out, u16Field(y));
  rfb::appendU16(out, u16Field(width));
  rfb::appendU16(out, u16Field(height));
  rfb::appendU32(out, static_cast<std::uint32_t>(encoding));
  return out;
}

// The signs are tested before the casts, since a negative side would become a huge size_t. Each
// side is widened before the multiplication, so the product is not limited to the range of int.
std::size_t pixelCount(const rfb::RFBCursor& cursor) {
  if (cursor.width() <= 0 || cursor.height() <= 0) return 0;
  return static_cast<std::size_t>(cursor.width()) * static_cast<std::size_t>(cursor.height());
}

// The pixel at `index`, or transparent where the cursor holds fewer than width × height.
std::uint32_t pixelAt(const rfb::RFBCursor& cursor, std::size_t index) {
  return index < cursor.pixels().size() ? cursor.pixels()[index] : 0;
}

}  // namespace

Bytes serverInit(int width, int height, std::string_view name) {
  Bytes out;
  // 24 is two u16 sides, the 16 bytes of an RFB pixel format and the u32 name length.
  out.reserve(24 + name.size());
  rfb::appendU16(out, u16Field(width));
  rfb::appendU16(out, u16Field(height));
  const auto format = rfb::PixelFormat::preferred.encode();
  out.insert(out.end(), format.begin(), format.end());
  rfb::appendU32(out, u32Field(name.size()));
  platform::append(out, platform::view(name));
  return out;
}

Bytes update(std::span<const Bytes> rectangles) {
  // The head is 4 bytes: message type 0, one byte of padding and the u16 count of rectangles.
  std::size_t size = 4;
  for (const auto& rectangle : rectangles) size += rectangle.size();
  Bytes out;
  out.reserve(size);
  out.push_back(0);
  out.push_back(0);
  rfb::appendU16(out, u16Field(static_cast<long long>(rectangles.size())));
  for (const auto& rectangle : rectangles) platform::append(out, rectangle);
  return out;
}

// The span looks at the caller's rectangle in place, so the bytes are copied once, into the
// message.
Bytes update(const Bytes& rectangle) { return update(std::span<const Bytes>(&rectangle, 1)); }

Bytes video(const EncodedFrame& frame) {
  const auto encoding =
      frame.codec == rfb::RFBVideoCodec::hevc ? rfb::RFBEncoding::zezudazudoHEVC : rfb::RFBEncoding::zezudazudoH264;
  // The 5 bytes before the data are its u32 length and the keyframe flag.
  Bytes out = header(0, 0, frame.width, frame.height, encoding, 5 + frame.data.size());
  rfb::appendU32(out, u32Field(frame.data.size()));
  out.push_back(frame.isKeyframe ? 1 : 0);
  platform::append(out, frame.data);
  return out;
}

Bytes alphaCursor(const rfb::RFBCursor& cursor) {
  const std::size_t count = pixelCount(cursor);
  // A cursor's hotspot travels in the x and y fields of the header. The body is one scale byte and
  // 4 bytes for each pixel.
  Bytes out = header(cursor.hotspotX(), cursor.hotspotY(), cursor.width(), cursor.height(),
                     rfb::RFBEncoding::zezudazudoAlphaCursor, 1 + 4 * count);
  out.push_back(static_cast<std::uint8_t>(std::clamp(cursor.scale(), 0, 255)));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t pixel = pixelAt(cursor, i);
    // Lowest byte first, whatever the machine's byte order: the pixel 0x80402010 goes out as 10 20
    // 40 80, with alpha last.
    out.push_back(static_cast<std::uint8_t>(pixel));
    out.push_back(static_cast<std::uint8_t>(pixel >> 8));
    out.push_back(static_cast<std::uint8_t>(pixel >> 16));
    out.push_back(static_cast<std::uint8_t>(pixel >> 24));
  }
  return out;
}

Bytes cursor(const rfb::RFBCursor& cursor) {
  const std::size_t count = pixelCount(cursor);
  // Each mask row starts on a new byte, so the width is rounded up: 8 pixels need 1 byte, 9 need
  // 2.
  const std::size_t rowBytes = count == 0 ? 0 : (static_cast<std::size_t>(cursor.width()) + 7) / 8;
  const std::size_t maskBytes = count == 0 ? 0 : rowBytes * static_cast<std::size_t>(cursor.height());
  Bytes out = header(cursor.hotspotX(), cursor.hotspotY(), cursor.width(), cursor.height(), rfb::RFBEncoding::cursor,
                     4 * count + maskBytes);
  Bytes mask(maskBytes, 0);
  const auto width = static_cast<std::size_t>(std::max(cursor.width(), 1));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t pixel = pixelAt(cursor, i);
    const std::uint32_t alpha = pixel >> 24;
    // The mask knows only shown or hidden, so alpha is cut at half. A hidden pixel still takes its
    // 4 bytes, to keep the later ones in place, and its mask bit stays 0. The test also keeps zero
    // out of the division by alpha below.
    if (alpha < 128) {
      out.insert(out.end(), 4, 0);
      continue;
    }
    // The colours were premultiplied by alpha; the classic cursor has none.
    const auto unpremultiplied = [alpha](std::uint32_t channel) {
      // With alpha 128 a stored 64 becomes 64 * 255 / 128 = 127. A channel greater than its alpha
      // would pass 255, as 200 does with 398, and is capped so that it does not wrap.
      return static_cast<std::uint8_t>(std::min<std::uint32_t>(channel * 255 / alpha, 255));
    };
    out.push_back(unpremultiplied(pixel & 0xFF));
    out.push_back(unpremultiplied((pixel >> 8) & 0xFF));
    out.push_back(unpremultiplied((pixel >> 16) & 0xFF));
    out.push_back(0);
    const std::size_t row = i / width;
    const std::size_t column = i % width;
    // The leftmost pixel is the highest bit: column 10 sets 0x80 >> 2 = 0x20 in the second byte of
    // its row.
    mask[row * rowBytes + column / 8] |= static_cast<std::uint8_t>(0x80 >> (column % 8));
  }
  platform::append(out, mask);
  return out;
}

Bytes cutText(std::string_view text) {
  // Message type 3 and three bytes of padding; with the u32 length they make the 8 bytes reserved
  // beside the text.
  Bytes out{3, 0, 0, 0};
  out.reserve(8 + text.size());
  rfb::appendU32(out, u32Field(text.size()));
  platform::append(out, platform::view(text));
  return out;
}

Bytes desktopSize(int width, int height) { return header(0, 0, width, height, rfb::RFBEncoding::desktopSize); }

// The position is the header's x and y; a negative coordinate goes out as 0.
Bytes pointerPosition(int x, int y) { return header(x, y, 0, 0, rfb::RFBEncoding::pointerPosition); }

Bytes pixelScrollConfirmation() { return header(0, 0, 0, 0, rfb::RFBEncoding::zezudazudoPixelScroll); }

}  // namespace server::ServerMessages

#pragma once

// ZRLE (RFC 6143, 7.7.6): the inflated bytes of one rectangle, tile by tile, into the
// framebuffer. No state is kept between rectangles.

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

namespace rfb {

class Framebuffer;
class PixelConverter;
struct PixelFormat;

class ZRLEDecoder {
 public:
  static constexpr std::ptrdiff_t kTileSize = 64;
  static constexpr int kPaletteSize = 128;

  // A read position over the inflated bytes of one rectangle.
  class Reader {
   public:
    explicit Reader(platform::ByteView bytes) : bytes_(bytes) {}
    // The next n bytes; throws "ZRLE data ended early" when n is negative or too large.
    platform::ByteView take(std::ptrdiff_t n);
    std::uint8_t byte();
    std::size_t position() const { return position_; }
    bool atEnd() const { return position_ == bytes_.size(); }

   private:
    platform::ByteView bytes_;
    std::size_t position_ = 0;
  };

  // Throws RFBError.protocolError with the ZRLE texts. Tiles decoded before a failing tile
  // stay drawn.
  static void decode(platform::ByteView inflated, std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width,
                     std::ptrdiff_t height, const PixelFormat& format, Framebuffer& into);

  // The most bytes a legal encoding of a rectangle of that size can inflate to (every tile
  // in its costliest subencoding): what the client keeps of a ZRLE rectangle's output.
  static std::uint64_t maximumInflatedSize(std::ptrdiff_t width, std::ptrdiff_t height, const PixelFormat& format);

  static void readPalette(Reader& reader, int count, const PixelConverter& converter, std::uint32_t* palette);
  static void decodeTile(Reader& reader, std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width,
                         std::ptrdiff_t height, const PixelConverter& converter, std::uint32_t* tile,
                         std::uint32_t* palette, Framebuffer& into);
};

}  // namespace rfb

/*
 * Walks a rectangle in tiles, left to right and then top to bottom, and expands each by the
 * subencoding byte that leads it. One reader runs through the tiles, so a tile must consume
 * exactly its own bytes or the next one starts in the wrong place. Raw and solid tiles go directly
 * to the framebuffer; palette and run-length tiles are first built in a buffer that is reused from
 * tile to tile. The size bound is worked out separately, from the rectangle's dimensions and the
 * CPIXEL size alone.
 */
#include "rfb/encoding/zrle_decoder.h"

#include <algorithm>
#include <string>
#include <vector>

#include "rfb/framebuffer.h"
#include "rfb/pixel_converter.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_error.h"

namespace rfb {

namespace {

[[noreturn]] void fail(const std::string& text) { throw RFBError::protocolError(text); }

// 1 plus the bytes read, reading on while a byte is 255 (a run of 256 is 255, 0).
std::uint64_t runLength(ZRLEDecoder::Reader& reader) {
  // The callers compare the total with the room left in the tile before they write anything, so a
  // long run is caught there and not here.
  std::uint64_t run = 1;
  for (;;) {
    const std::uint8_t b = reader.byte();
    run += b;
    if (b != 255) return run;
  }
}

// Bits per packed index for a palette of `size` entries (2 to 16).
int packedBits(int size) { return size == 2 ? 1 : size <= 4 ? 2 : 4; }

// The costliest legal encoding of one tile: plain RLE with runs of one pixel, palette RLE
// with 127 entries and flagged runs of one, or a 16-entry packed palette, plus the
// subencoding byte. Raw tiles (n CPIXELs) never cost more than plain RLE.
std::uint64_t tileMaximum(std::uint64_t width, std::uint64_t height, std::uint64_t cpixel) {
  const std::uint64_t n = width * height;
  // For a full tile with 3-byte CPIXELs this is 4096 × 4 = 16384, against 381 + 8192 = 8573 for
  // palette RLE. With 1-byte CPIXELs palette RLE costs more: 127 + 8192 = 8319 against 8192.
  const std::uint64_t plainRLE = n * (cpixel + 1);
  const std::uint64_t paletteRLE = 127 * cpixel + 2 * n;
  const std::uint64_t packed = 16 * cpixel + height * ((4 * width + 7) / 8);
  return 1 + std::max({plainRLE, paletteRLE, packed});
}

}  // namespace

platform::ByteView ZRLEDecoder::Reader::take(std::ptrdiff_t n) {
  // The sign is tested before the cast, which would turn a negative n into a huge one. Comparing
  // with the bytes left, instead of adding n to the position, cannot overflow.
  if (n < 0 || static_cast<std::size_t>(n) > bytes_.size() - position_) fail("ZRLE data ended early");
  const auto part = bytes_.subspan(position_, static_cast<std::size_t>(n));
  position_ += static_cast<std::size_t>(n);
  return part;
}

std::uint8_t ZRLEDecoder::Reader::byte() {
  if (position_ >= bytes_.size()) fail("ZRLE data ended early");
  return bytes_[position_++];
}

std::uint64_t ZRLEDecoder::maximumInflatedSize(std::ptrdiff_t width, std::ptrdiff_t height,
                                               const PixelFormat& format) {
  if (width <= 0 || height <= 0) return 0;
  const auto w = static_cast<std::uint64_t>(width);
  const auto h = static_cast<std::uint64_t>(height);
  const auto c = static_cast<std::uint64_t>(format.bytesPerCPixel());
  // Rounds up, so a partial tile counts: a width of 100 gives 2 columns, the last one 100 - 64 =
  // 36 wide. A width of 128 also gives 2, the last one a full 64.
  const std::uint64_t columns = (w + kTileSize - 1) / kTileSize;
  const std::uint64_t rows = (h + kTileSize - 1) / kTileSize;
  const std::uint64_t lastWidth = w - (columns - 1) * kTileSize;
  const std::uint64_t lastHeight = h - (rows - 1) * kTileSize;
  // Adds up the full tiles, the right column, the bottom row and the corner. A 100 × 70 rectangle
  // has one tile of each sort: 64 × 64, 36 × 64, 64 × 6 and 36 × 6.
  return (columns - 1) * (rows - 1) * tileMaximum(kTileSize, kTileSize, c) +
         (rows - 1) * tileMaximum(lastWidth, kTileSize, c) + (columns - 1) * tileMaximum(kTileSize, lastHeight, c) +
         tileMaximum(lastWidth, lastHeight, c);
}

void ZRLEDecoder::readPalette(Reader& reader, int count, const PixelConverter& converter, std::uint32_t* palette) {
  const auto size = static_cast<std::size_t>(converter.bytesPerCPixel());
  // The whole palette is taken at once, so data that ends early fails before an entry is written.
  // The caller's array must hold count entries; the largest count used here is 127.
  const auto bytes = reader.take(static_cast<std::ptrdiff_t>(count * size));
  for (int i = 0; i < count; ++i) palette[i] = converter.pack(bytes.subspan(static_cast<std::size_t>(i) * size), size);
}

void ZRLEDecoder::decodeTile(Reader& reader, std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width,
                             std::ptrdiff_t height, const PixelConverter& converter, std::uint32_t* tile,
                             std::uint32_t* palette, Framebuffer& into) {
  const auto n = static_cast<std::size_t>(width * height);
  const auto cpixel = static_cast<std::size_t>(converter.bytesPerCPixel());
  const int subencoding = reader.byte();

  if (subencoding == 0) {
    // The commonest tile of a busy picture is converted straight into place: through the
    // tile buffer it would cost a second copy.
    into.drawConverted(x, y, width, height, reader.take(static_cast<std::ptrdiff_t>(n * cpixel)), cpixel, converter);
    return;
  } else if (subencoding == 1) {
    // A solid tile is a single CPIXEL, so it can be filled without the tile buffer.
    into.fillValue(x, y, width, height, converter.pack(reader.take(static_cast<std::ptrdiff_t>(cpixel)), cpixel));
    return;
  } else if (subencoding <= 16) {
    readPalette(reader, subencoding, converter, palette);
    const int bits = packedBits(subencoding);
    // Each row of indices starts on a new byte. With 3 colours and a width of 5, a row has 10 bits
    // and takes 2 bytes.
    const auto rowBytes = static_cast<std::size_t>((bits * width + 7) / 8);
    const auto indices = reader.take(static_cast<std::ptrdiff_t>(rowBytes * static_cast<std::size_t>(height)));
    const unsigned mask = (1u << bits) - 1;
    std::uint32_t* out = tile;
    for (std::ptrdiff_t row = 0; row < height; ++row) {
      const std::uint8_t* line = indices.data() + static_cast<std::size_t>(row) * rowBytes;
      for (std::ptrdiff_t column = 0; column < width; ++column) {
        const std::ptrdiff_t bit = column * bits;
        // The leftmost pixel is in the highest bits. With 2 bits per index, column 1 starts at bit
        // 2 and is shifted down by 8 - 2 - 2 = 4. Since 1, 2 and 4 divide 8, no index crosses a
        // byte.
        const unsigned index = (line[bit / 8] >> (8 - bits - bit % 8)) & mask;
        // A palette of 3 uses 2-bit indices, which can also say 3. Without this check, such an
        // index would draw whatever an earlier tile left in the palette buffer.
        if (index >= static_cast<unsigned>(subencoding))
          fail("ZRLE palette index " + std::to_string(index) + " is out of range");
        *out++ = palette[index];
      }
    }
  } else if (subencoding < 128) {
    fail("ZRLE palette of " + std::to_string(subencoding) + " without RLE is not valid");
  } else if (subencoding == 128) {
    // The tile is filled as one flat array of n pixels, so a run may continue from the end of a
    // row into the next.
    std::size_t done = 0;
    while (done < n) {
      const std::uint32_t value = converter.pack(reader.take(static_cast<std::ptrdiff_t>(cpixel)), cpixel);
      const std::uint64_t run = runLength(reader);
      // This has to come before the fill, which would otherwise write past the tile's n pixels.
      if (run > n - done) fail("ZRLE run overflows its tile");
      std::fill_n(tile + done, run, value);
      done += run;
    }
  } else {
    // The palette size is what lies above 128: 130 means 2 entries and 255 means 127.
    const int size = subencoding - 128;
    readPalette(reader, size, converter, palette);
    std::size_t done = 0;
    while (done < n) {
      const std::uint8_t b = reader.byte();
      const int index = b & 0x7F;
      if (index >= size) fail("ZRLE RLE index " + std::to_string(index) + " is out of range");
      // The top bit says that a run length follows. The bytes 0x83, 4 are 5 pixels of entry 3,
      // while 0x03 alone is one pixel of it.
      const std::uint64_t run = (b & 0x80) != 0 ? runLength(reader) : 1;
      if (run > n - done) fail("ZRLE run overflows its tile");
      std::fill_n(tile + done, run, palette[index]);
      done += run;
    }
  }
  // Reached once the tile is complete, so a palette or RLE tile that fails draws nothing of
  // itself.
  into.drawTile(x, y, width, height, tile);
}

void ZRLEDecoder::decode(platform::ByteView inflated, std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width,
                         std::ptrdiff_t height, const PixelFormat& format, Framebuffer& into) {
  const PixelConverter converter(format);
  // Both buffers are allocated once per rectangle. Their old contents don't matter, because a tile
  // that uses them writes its own palette and pixels first.
  std::vector<std::uint32_t> tile(kTileSize * kTileSize);
  std::vector<std::uint32_t> palette(kPaletteSize);
  Reader reader(inflated);
  for (std::ptrdiff_t row = 0; row < height; row += kTileSize) {
    for (std::ptrdiff_t column = 0; column < width; column += kTileSize) {
      // Tiles at the right and bottom edges are cut to what remains of the rectangle.
      decodeTile(reader, x + column, y + row, std::min(kTileSize, width - column), std::min(kTileSize, height - row),
                 converter, tile.data(), palette.data(), into);
    }
  }
  // This runs after the last tile, so the picture is already drawn when it throws. An empty
  // rectangle has no tiles, and any byte given for it is an error.
  if (!reader.atEnd()) fail("ZRLE rectangle had unused bytes");
}

}  // namespace rfb

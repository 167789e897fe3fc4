#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "rfb/encoding/zrle_decoder.h"
#include "rfb/framebuffer.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_error.h"
#include "unit/rfb/bgra_pixel.h"

namespace {

using platform::Bytes;
using rfb::Framebuffer;
using rfb::PixelFormat;
using rfb::ZRLEDecoder;
using rfb_test::kBlack;
using rfb_test::Pixel;

// A colour as the framebuffer stores it and as a preferred-format CPIXEL sends it (B, G, R).
struct Colour {
  std::uint8_t b, g, r;
  Pixel pixel() const { return {b, g, r, 255}; }
};
constexpr Colour kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kGrey{80, 80, 80};

// Inflated ZRLE bytes, written the way a server lays them out.
struct Data {
  Bytes bytes;
  Data& u8(std::initializer_list<int> values) {
    for (const int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Data& cpixel(Colour c) { return u8({c.b, c.g, c.r}); }
  Data& cpixels(std::initializer_list<Colour> colours) {
    for (const auto c : colours) cpixel(c);
    return *this;
  }
  Data& repeat(int value, int count) {
    bytes.insert(bytes.end(), static_cast<std::size_t>(count), static_cast<std::uint8_t>(value));
    return *this;
  }
};

std::string errorOf(const Bytes& bytes, std::ptrdiff_t width, std::ptrdiff_t height, Framebuffer& fb,
                    std::ptrdiff_t x = 0, std::ptrdiff_t y = 0) {
  try {
    ZRLEDecoder::decode(bytes, x, y, width, height, PixelFormat::preferred, fb);
  } catch (const rfb::RFBError& e) {
    EXPECT_EQ(e.kind(), rfb::RFBError::Case::protocolError);
    return e.what();
  }
  return {};
}

TEST(ZRLEDecoder, TilesGoRowByRowEachLeftToRight) {
  // 100 × 70 is four tiles: 64 × 64, 36 × 64, 64 × 6 and 36 × 6. The last is raw, so a
  // decoder that got any tile's size wrong would run out of data or leave bytes over.
  Data data;
  data.u8({1}).cpixel(kRed).u8({1}).cpixel(kGreen).u8({1}).cpixel(kBlue).u8({0});
  for (int i = 0; i < 36 * 6; ++i) data.cpixel(kGrey);
  Framebuffer fb(120, 80);
  ASSERT_EQ(errorOf(data.bytes, 100, 70, fb), "");
  EXPECT_EQ(fb.bgra(0, 0), kRed.pixel());
  EXPECT_EQ(fb.bgra(63, 63), kRed.pixel());
  EXPECT_EQ(fb.bgra(64, 0), kGreen.pixel());
  EXPECT_EQ(fb.bgra(99, 63), kGreen.pixel());
  EXPECT_EQ(fb.bgra(0, 64), kBlue.pixel());
  EXPECT_EQ(fb.bgra(63, 69), kBlue.pixel());
  EXPECT_EQ(fb.bgra(64, 64), kGrey.pixel());
  EXPECT_EQ(fb.bgra(99, 69), kGrey.pixel());
  EXPECT_EQ(fb.bgra(100, 0), kBlack);
  EXPECT_EQ(fb.bgra(0, 70), kBlack);
}

TEST(ZRLEDecoder, Subencodings) {
  const auto R = kRed.pixel(), G = kGreen.pixel(), B = kBlue.pixel(), Y = kGrey.pixel();
  const struct {
    const char* name;
    std::ptrdiff_t width, height;
    Data data;
    std::vector<Pixel> expected;  // row-major
  } cases[] = {
      {"raw", 2, 1, Data().u8({0}).cpixels({kRed, kBlue}), {R, B}},
      {"solid", 2, 2, Data().u8({1}).cpixel(kGreen), {G, G, G, G}},
      // Width 3, two entries: one byte per row, the pixels are its top three bits.
      {"packed 1 bit", 3, 2, Data().u8({2}).cpixels({kRed, kBlue}).u8({0b10100000, 0b01011111}), {B, R, B, R, B, R}},
      {"packed 2 bits", 3, 1, Data().u8({4}).cpixels({kRed, kGreen, kBlue, kGrey}).u8({0b11011000}), {Y, G, B}},
      {"packed 4 bits, row starts on a new byte", 3, 2,
       Data().u8({5}).cpixels({kRed, kGreen, kBlue, kGrey, kRed}).u8({0x41, 0x20, 0x34, 0x00}),
       {R, G, B, Y, R, R}},
      {"plain RLE", 3, 2, Data().u8({128}).cpixel(kRed).u8({0}).cpixel(kBlue).u8({4}), {R, B, B, B, B, B}},
      // 129 is a palette of one entry; unflagged index bytes are runs of one.
      {"palette RLE of one entry", 2, 2, Data().u8({129}).cpixel(kGreen).u8({0, 0, 0, 0}), {G, G, G, G}},
      {"palette RLE with runs", 4, 1, Data().u8({130}).cpixels({kRed, kBlue}).u8({0x81, 1, 0x00, 0x01}), {B, B, R, B}},
  };
  for (const auto& c : cases) {
    Framebuffer fb(c.width, c.height);
    ASSERT_EQ(errorOf(c.data.bytes, c.width, c.height, fb), "") << c.name;
    for (std::ptrdiff_t i = 0; i < c.width * c.height; ++i)
      EXPECT_EQ(fb.bgra(i % c.width, i / c.width), c.expected[static_cast<std::size_t>(i)]) << c.name << " pixel " << i;
  }
}

TEST(ZRLEDecoder, RunLengthsAddUpWhileAByteIs255) {
  // 255, 255, 3 is a run of 1 + 255 + 255 + 3 = 514; the rest of the 4096 pixels follow.
  Data data;
  data.u8({128}).cpixel(kRed).u8({255, 255, 3}).cpixel(kBlue).repeat(255, 14).u8({11});
  Framebuffer fb(64, 64);
  ASSERT_EQ(errorOf(data.bytes, 64, 64, fb), "");
  EXPECT_EQ(fb.bgra(513 % 64, 513 / 64), kRed.pixel());
  EXPECT_EQ(fb.bgra(514 % 64, 514 / 64), kBlue.pixel());
  EXPECT_EQ(fb.bgra(63, 63), kBlue.pixel());
  // A run of 256 is the bytes 255, 0.
  Framebuffer small(16, 16);
  ASSERT_EQ(errorOf(Data().u8({128}).cpixel(kGreen).u8({255, 0}).bytes, 16, 16, small), "");
  EXPECT_EQ(small.bgra(15, 15), kGreen.pixel());
}

TEST(ZRLEDecoder, Errors) {
  const struct {
    const char* name;
    std::ptrdiff_t width, height;
    Data data;
    const char* error;
  } cases[] = {
      {"no subencoding byte", 1, 1, Data(), "ZRLE data ended early"},
      {"raw pixel cut short", 1, 1, Data().u8({0, 1, 2}), "ZRLE data ended early"},
      {"palette cut short", 2, 1, Data().u8({3}).cpixels({kRed, kRed}), "ZRLE data ended early"},
      {"run length missing", 2, 1, Data().u8({128}).cpixel(kRed), "ZRLE data ended early"},
      {"run length ends on 255", 300, 1, Data().u8({128}).cpixel(kRed).u8({255}), "ZRLE data ended early"},
      {"subencoding 17", 1, 1, Data().u8({17}), "ZRLE palette of 17 without RLE is not valid"},
      {"subencoding 127", 1, 1, Data().u8({127}), "ZRLE palette of 127 without RLE is not valid"},
      {"packed index past the palette", 2, 1, Data().u8({3}).cpixels({kRed, kGreen, kBlue}).u8({0b00110000}),
       "ZRLE palette index 3 is out of range"},
      // Every index byte of the tile is taken before any index is checked.
      {"packed indices cut short", 2, 2, Data().u8({3}).cpixels({kRed, kGreen, kBlue}).u8({0b11000000}),
       "ZRLE data ended early"},
      {"RLE index 0x85 of three", 2, 1, Data().u8({131}).cpixels({kRed, kGreen, kBlue}).u8({0x85}),
       "ZRLE RLE index 5 is out of range"},
      // The index is checked before its run length is read.
      {"RLE index before its run length", 2, 1, Data().u8({130}).cpixels({kRed, kGreen}).u8({0x82}),
       "ZRLE RLE index 2 is out of range"},
      {"plain run overflows", 2, 2, Data().u8({128}).cpixel(kRed).u8({4}), "ZRLE run overflows its tile"},
      {"palette run overflows", 2, 2, Data().u8({130}).cpixels({kRed, kGreen}).u8({0, 0x81, 3}),
       "ZRLE run overflows its tile"},
      {"one byte more than the tiles use", 1, 1, Data().u8({1}).cpixel(kRed).u8({0}), "ZRLE rectangle had unused bytes"},
      {"any byte for an empty rectangle", 0, 5, Data().u8({1}), "ZRLE rectangle had unused bytes"},
  };
  for (const auto& c : cases) {
    Framebuffer fb(4, 4);
    EXPECT_EQ(errorOf(c.data.bytes, c.width, c.height, fb), c.error) << c.name;
  }
  Framebuffer fb(4, 4);
  EXPECT_EQ(errorOf({}, 0, 0, fb), "") << "an empty rectangle with no data is fine";
}

TEST(ZRLEDecoder, FailingTileDrawsNothingButEarlierTilesStay) {
  Data data;
  data.u8({1}).cpixel(kRed).u8({128}).cpixel(kBlue).u8({0});  // the second tile's run is short
  Framebuffer fb(128, 64);
  EXPECT_EQ(errorOf(data.bytes, 128, 64, fb), "ZRLE data ended early");
  EXPECT_EQ(fb.bgra(0, 0), kRed.pixel());
  EXPECT_EQ(fb.bgra(64, 0), kBlack);
}

TEST(ZRLEDecoder, TilesAreClippedToTheFramebuffer) {
  // At x = -64 the first tile lies wholly outside: drawn nowhere, its data still consumed.
  // The second (raw) tile overhangs the bottom and right edges.
  Data data;
  data.u8({0});
  for (int i = 0; i < 64 * 64; ++i) data.cpixel(kRed);
  data.u8({0});
  for (int i = 0; i < 64 * 64; ++i) data.cpixel(i % 64 == 0 ? kGreen : kBlue);
  Framebuffer fb(40, 30);
  ASSERT_EQ(errorOf(data.bytes, 128, 64, fb, -64, -10), "");
  EXPECT_EQ(fb.bgra(0, 0), kGreen.pixel());
  EXPECT_EQ(fb.bgra(1, 0), kBlue.pixel());
  EXPECT_EQ(fb.bgra(39, 29), kBlue.pixel());
}

TEST(ZRLEDecoder, OtherPixelFormatsUseTheirOwnCPixelSize) {
  // rgb565 CPIXELs are 2 bytes, little-endian.
  Framebuffer fb(2, 1);
  ZRLEDecoder::decode(Bytes{0, 0x00, 0xF8, 0x1F, 0x00}, 0, 0, 2, 1, PixelFormat::rgb565, fb);
  EXPECT_EQ(fb.bgra(0, 0), kRed.pixel());
  EXPECT_EQ(fb.bgra(1, 0), kBlue.pixel());
  // 32 bits with depth 32: 4-byte CPIXELs.
  const PixelFormat deep{32, 32, false, true, 255, 255, 255, 16, 8, 0};
  ZRLEDecoder::decode(Bytes{1, 1, 2, 3, 4}, 0, 0, 2, 1, deep, fb);
  EXPECT_EQ(fb.bgra(1, 0), (Pixel{1, 2, 3, 255}));
}

TEST(ZRLEDecoder, MaximumInflatedSizeCoversTheCostliestTiles) {
  const auto format = PixelFormat::preferred;
  // One pixel: palette RLE with 127 entries and a flagged run of one is the costliest.
  EXPECT_EQ(ZRLEDecoder::maximumInflatedSize(1, 1, format), 1u + 127 * 3 + 2);
  Data worstSmall;
  worstSmall.u8({255});
  for (int i = 0; i < 127; ++i) worstSmall.cpixel(kRed);
  worstSmall.u8({0x80 | 126, 0});
  Framebuffer fb(64, 64);
  EXPECT_EQ(worstSmall.bytes.size(), ZRLEDecoder::maximumInflatedSize(1, 1, format));
  EXPECT_EQ(errorOf(worstSmall.bytes, 1, 1, fb), "");
  // A whole tile: plain RLE with runs of one, 3 + 1 bytes a pixel.
  EXPECT_EQ(ZRLEDecoder::maximumInflatedSize(64, 64, format), 1u + 4096 * 4);
  // 100 × 70: the four tiles' bounds added up.
  const auto tile = [](std::uint64_t w, std::uint64_t h) {
    return 1 + std::max({w * h * 4, 381 + 2 * w * h, 48 + h * ((4 * w + 7) / 8)});
  };
  EXPECT_EQ(ZRLEDecoder::maximumInflatedSize(100, 70, format), tile(64, 64) + tile(36, 64) + tile(64, 6) + tile(36, 6));
  EXPECT_EQ(ZRLEDecoder::maximumInflatedSize(0, 70, format), 0u);
  // 65535 = 1023 × 64 + 63: the largest rectangle still has a bound that fits easily.
  EXPECT_EQ(ZRLEDecoder::maximumInflatedSize(65535, 65535, format),
            1023 * 1023 * tile(64, 64) + 2 * 1023 * tile(63, 64) + tile(63, 63));
}

}  // namespace

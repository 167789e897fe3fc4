/*
 * Checks how an RFB pixel format is written to and read from its 16 wire bytes, and how pixels in
 * such a format become 8-bit RGB values or opaque 32-bit words. PixelFormat covers the wire form,
 * the CPIXEL size and single colour reads, while a PixelConverter is built from one format and
 * turns pixels into words, singly with pack or in runs with convert. The tables pin pack to
 * literal words, and the length sweep then uses pack as the reference for convert. An error shared
 * by both paths can therefore show only in the tables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "rfb/pixel_converter.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_error.h"
#include "support/hex.h"

namespace {

using platform::Bytes;
using rfb::PixelConverter;
using rfb::PixelFormat;
using rfb::RGB8;
using testing_support::fromHex;

// The third format gives its fields mostly different values, so swapped maxima or flags change the
// bytes: 0x1234 and 0xABCD must come out high byte first, and shift 200 (C8) must survive although
// no 8-bit pixel could use it.
TEST(PixelFormat, WireForm) {
  const std::pair<PixelFormat, const char*> cases[] = {
      {PixelFormat::preferred, "20 18 00 01 00 FF 00 FF 00 FF 10 08 00 00 00 00"},
      {PixelFormat::rgb565, "10 10 00 01 00 1F 00 3F 00 1F 0B 05 00 00 00 00"},
      {PixelFormat{8, 8, true, false, 0x1234, 0xABCD, 1, 200, 1, 2}, "08 08 01 00 12 34 AB CD 00 01 C8 01 02 00 00 00"},
  };
  for (const auto& [format, hex] : cases) {
    const auto wire = format.encode();
    EXPECT_EQ(Bytes(wire.begin(), wire.end()), fromHex(hex));
    EXPECT_EQ(PixelFormat::decode(fromHex(hex)), format);
  }
}

// The input has 17 bytes, one more than a format needs, so a longer view must be accepted too. The
// blue shift is the 00 just before AA, which shows that the padding does not leak into the last
// field.
TEST(PixelFormat, DecodeReadsAnyNonZeroAsTrueAndIgnoresPadding) {
  const auto format = PixelFormat::decode(fromHex("20 18 FF FF 00 FF 00 FF 00 FF 10 08 00 AA BB CC DD"));
  EXPECT_TRUE(format.bigEndian);
  EXPECT_TRUE(format.trueColor);
  EXPECT_EQ(format.blueShift, 0);
}

// One byte short of the 16-byte form must throw rather than decode with a missing tail.
TEST(PixelFormat, DecodeOfFifteenBytesFails) {
  try {
    PixelFormat::decode(Bytes(15, 0));
    FAIL() << "accepted 15 bytes";
  } catch (const rfb::RFBError& error) {
    EXPECT_STREQ(error.what(), "Invalid RFB protocol: pixel format");
  }
}

// A 32-bit pixel shrinks to three bytes when its depth is at most 24: depth 24 gives 3, depth 25
// gives 4. The other sizes are simply bits / 8, so 16/16 gives 2.
TEST(PixelFormat, BytesPerCPixel) {
  const std::tuple<std::uint8_t, std::uint8_t, int> cases[] = {
      {32, 24, 3}, {32, 8, 3}, {32, 32, 4}, {16, 16, 2}, {8, 8, 1}, {32, 25, 4}, {24, 24, 3},
  };
  for (const auto& [bits, depth, expected] : cases) {
    PixelFormat format = PixelFormat::preferred;
    format.bitsPerPixel = bits;
    format.depth = depth;
    EXPECT_EQ(format.bytesPerCPixel(), expected) << int(bits) << "/" << int(depth);
  }
  EXPECT_EQ(PixelFormat::rgb565.bytesPerCPixel(), 2);
}

// A 10-bit channel is scaled at conversion time instead of through a table.
constexpr PixelFormat kTenBitRed{32, 30, false, true, 1023, 1023, 1023, 20, 10, 0};

// Scaling is value * 255 / maximum, rounded down. Bytes 21 08 are the little-endian word 0x0821,
// with each channel at 1: 255 / 31 gives 8 and 255 / 63 gives 4. For the 10-bit red, 0x20000000 >>
// 20 is 512, and 512 * 255 / 1023 gives 127. A maximum of 0 or a shift of 40, past the 32-bit
// word, yields 0 for that channel and leaves the others intact.
TEST(PixelFormat, ChannelsScaleToEightBits) {
  const std::tuple<PixelFormat, const char*, RGB8> cases[] = {
      {PixelFormat::rgb565, "00 F8", {255, 0, 0}},
      {PixelFormat::rgb565, "1F 00", {0, 0, 255}},
      {PixelFormat::rgb565, "E0 07", {0, 255, 0}},
      {PixelFormat::rgb565, "00 00", {0, 0, 0}},
      {PixelFormat::rgb565, "21 08", {8, 4, 8}},  // each channel at 1
      {kTenBitRed, "00 00 F0 3F", {255, 0, 0}},
      {kTenBitRed, "00 00 00 20", {127, 0, 0}},
      {PixelFormat{16, 16, true, true, 31, 63, 31, 11, 5, 0}, "F8 00", {255, 0, 0}},
      {PixelFormat{32, 24, false, true, 255, 0, 255, 16, 8, 0}, "10 20 30 40", {0x30, 0, 0x10}},
      {PixelFormat{32, 24, false, true, 255, 255, 255, 40, 8, 0}, "10 20 30 40", {0, 0x20, 0x10}},
  };
  for (const auto& [format, hex, rgb] : cases) {
    EXPECT_EQ(format.rgbFromPixelBytes(fromHex(hex)), rgb) << hex;
  }
  // A CPIXEL of the preferred format is three bytes blue, green, red.
  EXPECT_EQ(PixelFormat::preferred.rgbFromCPixel(fromHex("10 20 30")), (RGB8{0x30, 0x20, 0x10}));
}

// The expected words read as alpha, red, green, blue from the high byte down, with alpha at FF. In
// the last row 0x41 has red 1 of 7, green 0 and blue 1 of 3, so the channels are 36 (0x24), 0 and
// 85 (0x55).
TEST(PixelConverter, PacksToOpaqueBgra) {
  const std::tuple<PixelFormat, const char*, std::uint32_t> cases[] = {
      {PixelFormat::rgb565, "00 F8", 0xFFFF0000},
      {PixelFormat::rgb565, "1F 00", 0xFF0000FF},
      {PixelFormat::rgb565, "E0 07", 0xFF00FF00},
      {PixelFormat::rgb565, "00 00", 0xFF000000},
      {PixelFormat::rgb565, "21 08", 0xFF080408},
      {PixelFormat::preferred, "10 20 30 40", 0xFF302010},
      {PixelFormat::preferred, "10 20 30", 0xFF302010},
      {kTenBitRed, "00 00 00 20", 0xFF7F0000},
      {kTenBitRed, "FF FF FF 3F", 0xFFFFFFFF},
      {PixelFormat{32, 24, true, true, 255, 255, 255, 16, 8, 0}, "40 30 20 10", 0xFF302010},
      {PixelFormat{32, 24, false, true, 255, 0, 255, 16, 8, 0}, "10 20 30 40", 0xFF300010},
      {PixelFormat{8, 8, false, true, 7, 7, 3, 0, 3, 6}, "FF", 0xFFFFFFFF},
      {PixelFormat{8, 8, false, true, 7, 7, 3, 0, 3, 6}, "41", 0xFF240055},
  };
  for (const auto& [format, hex, word] : cases) {
    const PixelConverter converter(format);
    const auto bytes = fromHex(hex);
    // The length of the sample doubles as the bytes per pixel, so the three-byte row is packed as
    // a CPIXEL and the four-byte row as a full pixel; both must give the same word.
    EXPECT_EQ(converter.pack(bytes, bytes.size()), word) << hex;
  }
  EXPECT_TRUE(PixelConverter(PixelFormat::preferred).native());
  EXPECT_FALSE(PixelConverter(PixelFormat::rgb565).native());
}

TEST(PixelConverter, NativeReplacesTheFourthByteWithAlpha) {
  const PixelConverter converter(PixelFormat::preferred);
  const auto source = fromHex("10 20 30 40");
  std::uint32_t out = 0;
  converter.convert(source, 1, 4, {&out, 1});
  std::uint8_t memory[4];
  std::memcpy(memory, &out, 4);
  EXPECT_EQ(Bytes(memory, memory + 4), fromHex("10 20 30 FF"));
}

// The block loops of the fast path and the table path must agree with pixel-by-pixel packing
// for every length, including those that leave a partial block.
TEST(PixelConverter, ConvertAgreesWithPackAtEveryLength) {
  // The fixed seed makes a failing length and pixel reproducible from run to run.
  std::mt19937 random(7);
  const PixelFormat formats[] = {PixelFormat::preferred, PixelFormat::rgb565, kTenBitRed,
                                 PixelFormat{32, 24, true, true, 255, 255, 255, 0, 8, 16},
                                 PixelFormat{32, 24, false, true, 255, 255, 255, 40, 8, 0},
                                 PixelFormat{16, 16, true, true, 31, 63, 31, 11, 5, 0},
                                 PixelFormat{8, 8, false, true, 7, 7, 3, 0, 3, 6}};
  for (const auto& format : formats) {
    const PixelConverter converter(format);
    // The full pixel and the CPIXEL sizes are both tried. For formats where they are equal the
    // second pass repeats the size with fresh random bytes.
    for (const std::size_t bytesEach : {std::size_t(converter.bytesPerPixel()), std::size_t(converter.bytesPerCPixel())}) {
      for (std::size_t pixels = 0; pixels <= 70; ++pixels) {
        Bytes source(pixels * bytesEach);
        for (auto& b : source) b = static_cast<std::uint8_t>(random());
        // The extra word is a guard: the output span is one longer than the pixel count, so
        // convert must stop by the count and not by the room it is given.
        std::vector<std::uint32_t> out(pixels + 1, 0x12345678);
        converter.convert(source, pixels, bytesEach, out);
        for (std::size_t i = 0; i < pixels; ++i) {
          // The view passed to pack runs on to the end of the source, so only its first bytesEach
          // bytes may affect the result.
          ASSERT_EQ(out[i], converter.pack(platform::ByteView(source).subspan(i * bytesEach), bytesEach))
              << "pixel " << i << " of " << pixels;
        }
        EXPECT_EQ(out[pixels], 0x12345678u) << "wrote past the pixels";
      }
    }
  }
}

// Scaling by 255 / maximum would divide by zero for red and blue, so a zero maximum has to be
// handled separately.
TEST(PixelConverter, ChannelWithMaximumZeroContributesNothing) {
  const PixelConverter converter(PixelFormat{32, 24, false, true, 0, 255, 0, 16, 8, 0});
  EXPECT_EQ(converter.pack(fromHex("FF FF FF FF"), 4), 0xFF00FF00u);
}

}  // namespace

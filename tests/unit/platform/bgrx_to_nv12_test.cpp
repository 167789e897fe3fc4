/*
 * Checks the conversion of BGRX pixels to NV12, a luma plane and a half-height plane of
 * interleaved Cb and Cr. Both tests run the default and the portable converter through one helper,
 * which gives them padded, prefilled output planes. Solid colours are compared with fixed levels;
 * noise is compared between the two converters, and its luma with the floating-point formula.
 */
#include "platform/x11/bgrx_to_nv12.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using platform::x11::BgrxImage;
using platform::x11::Nv12Planes;

// Both planes share the stride, in bytes: a chroma row holds width / 2 pairs of two bytes, as long
// as a luma row when the width is even.
struct Converted {
  std::vector<std::uint8_t> luma, chroma;
  std::size_t stride;
};

// Strides wider than the rows, so that a converter reading or writing past a row shows.
Converted convert(const std::vector<std::uint8_t>& pixels, std::size_t bytesPerRow, int width, int height,
                  void (*converter)(const BgrxImage&, const Nv12Planes&)) {
  Converted out;
  out.stride = static_cast<std::size_t>(width) + 16;
  // The fill value marks bytes the converter left alone, which the noise test looks for just past
  // each luma row.
  out.luma.assign(out.stride * static_cast<std::size_t>(height), 0xEE);
  out.chroma.assign(out.stride * static_cast<std::size_t>(height / 2), 0xEE);
  converter({pixels.data(), bytesPerRow, width, height}, {out.luma.data(), out.stride, out.chroma.data(), out.stride});
  return out;
}

std::vector<std::uint8_t> solid(int width, int height, std::size_t bytesPerRow, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b) {
  std::vector<std::uint8_t> pixels(bytesPerRow * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[bytesPerRow * static_cast<std::size_t>(y) + 4 * static_cast<std::size_t>(x)];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0x5A;  // the unused byte must not count
    }
  return pixels;
}

TEST(BgrxToNv12, PrimariesAndGreysGetTheirLimitedRangeBt709Levels) {
  struct Case {
    std::uint8_t r, g, b, y, cb, cr;
  };
  // Red, for example, has luma 16 + 0.2126 * 219 = 62.56, rounded to 63; greys have both chroma
  // values at the midpoint, 128.
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
      {255, 0, 0, 63, 102, 240},   {0, 255, 0, 173, 42, 26},       {0, 0, 255, 32, 240, 118},
  };
  // 40 columns: one vector block and a tail.
  constexpr int kWidth = 40, kHeight = 4;
  for (const auto& c : cases) {
    for (auto converter : {platform::x11::convertBgrxToNv12, platform::x11::convertBgrxToNv12Portable}) {
      const auto out = convert(solid(kWidth, kHeight, 4 * kWidth, c.r, c.g, c.b), 4 * kWidth, kWidth, kHeight, converter);
      SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) ASSERT_EQ(out.luma[out.stride * y + x], c.y) << x << "," << y;
      for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth; x += 2) {
          ASSERT_EQ(out.chroma[out.stride * y + x], c.cb) << x << "," << y;
          ASSERT_EQ(out.chroma[out.stride * y + x + 1], c.cr) << x << "," << y;
        }
    }
  }
}

TEST(BgrxToNv12, TheVectorCodeMatchesThePortableCodeAndTheExactFormulaOnNoise) {
  if (!platform::x11::bgrxToNv12IsVectorised()) GTEST_SKIP() << "no vector code on this processor";
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // Widths below, at and around the vector block of 32, and a padded source row.
  for (const int width : {2, 30, 32, 34, 96, 1922}) {
    constexpr int kHeight = 6;
    // The 12 extra bytes hold noise too, so a converter that takes rows as tightly packed reads
    // wrong pixels from the second row on.
    const std::size_t bytesPerRow = 4 * static_cast<std::size_t>(width) + 12;
    std::vector<std::uint8_t> pixels(bytesPerRow * kHeight);
    for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
    const auto fast = convert(pixels, bytesPerRow, width, kHeight, platform::x11::convertBgrxToNv12);
    const auto portable = convert(pixels, bytesPerRow, width, kHeight, platform::x11::convertBgrxToNv12Portable);
    SCOPED_TRACE(width);
    // Whole planes are compared, padding included, so a stray write by just one converter also
    // fails here.
    EXPECT_EQ(fast.luma, portable.luma);
    EXPECT_EQ(fast.chroma, portable.chroma);
    // Nothing written past a row's samples.
    for (int y = 0; y < kHeight; ++y) EXPECT_EQ(fast.luma[fast.stride * y + width], 0xEE);

    double worst = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = &pixels[bytesPerRow * y + 4 * static_cast<std::size_t>(x)];
        const double exact = 16 + (0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]) * 219 / 255;
        worst = std::max(worst, std::abs(exact - fast.luma[fast.stride * y + x]));
      }
    // Rounding to the nearest integer costs up to 0.5; the remaining 0.01 allows for small errors
    // in the converter's arithmetic.
    EXPECT_LE(worst, 0.51);
  }
}

}  // namespace

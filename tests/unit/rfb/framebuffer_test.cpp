/*
 * Draws into small framebuffers and reads pixels back to fix the rules for clipping, overlap,
 * pixel format and failure. Pixels are four bytes in the order blue, green, red, alpha, and drawn
 * ones read back with alpha 255. The copy test first gives pixels values that encode their
 * position, so that a wrong source shows up as wrong coordinates. Drawing that reaches outside is
 * cut to the part inside, while raw data too short for its rectangle throws before the checked
 * pixel changes. The last test covers the slot that hands over the newest picture under a running
 * number.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/video/bgra_image.h"
#include "rfb/framebuffer.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_error.h"
#include "rfb/video_frame_slot.h"
#include "unit/rfb/bgra_pixel.h"

namespace {

using platform::Bytes;
using rfb::Framebuffer;
using rfb::PixelFormat;
using rfb_test::kBlack;
using rfb_test::Pixel;

// Alpha 0 tells a read outside the framebuffer from a black pixel inside it, whose alpha is 255.
constexpr Pixel kOutside{0, 0, 0, 0};

// Marks every pixel with its own position, so that any copy can be checked by where each
// pixel came from: b = x, g = y, r = 7.
void markPositions(Framebuffer& fb) {
  // The casts keep the low 8 bits, so positions are unique up to 256 pixels a side; the copy test
  // uses 16.
  for (std::ptrdiff_t y = 0; y < fb.height(); ++y)
    for (std::ptrdiff_t x = 0; x < fb.width(); ++x)
      fb.setPixel(x, y, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7);
}

// The value markPositions leaves at (x, y), with the full alpha that setPixel adds.
Pixel from(std::ptrdiff_t x, std::ptrdiff_t y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255};
}

TEST(Framebuffer, SizesAndFreshPixels) {
  // A negative side becomes 0 without touching the other one: -5 by 10 gives 0 by 10 and an empty
  // snapshot, while 4 by 3 gives 48 bytes.
  const struct {
    std::ptrdiff_t width, height, expectedWidth, expectedHeight;
  } cases[] = {{4, 3, 4, 3}, {-5, 10, 0, 10}, {10, -1, 10, 0}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    Framebuffer fb(c.width, c.height);
    EXPECT_EQ(fb.width(), c.expectedWidth);
    EXPECT_EQ(fb.height(), c.expectedHeight);
    EXPECT_EQ(fb.snapshot().bgra.size(), static_cast<std::size_t>(c.expectedWidth * c.expectedHeight * 4));
  }
  Framebuffer fb(4, 3);
  for (std::ptrdiff_t y = 0; y < 3; ++y)
    for (std::ptrdiff_t x = 0; x < 4; ++x) EXPECT_EQ(fb.bgra(x, y), kBlack);
  // One position just past each of the four edges; reading there is allowed.
  for (const auto& [x, y] : {std::pair{-1, 0}, {4, 0}, {0, -1}, {0, 3}}) EXPECT_EQ(fb.bgra(x, y), kOutside);
}

TEST(Framebuffer, ResizeDropsThePicture) {
  Framebuffer fb(4, 4);
  fb.fill(0, 0, 4, 4, 1, 2, 3);
  fb.resize(6, 2);
  EXPECT_EQ(fb.width(), 6);
  EXPECT_EQ(fb.height(), 2);
  // (3, 1) lies inside both the old and the new size, so a leftover of the filled picture would be
  // seen here.
  EXPECT_EQ(fb.bgra(3, 1), kBlack);
  fb.resize(-1, 5);
  EXPECT_EQ(fb.width(), 0);
  EXPECT_TRUE(fb.snapshot().bgra.empty());
}

TEST(Framebuffer, SetPixelAndSnapshotByteOrder) {
  Framebuffer fb(2, 2);
  fb.setPixel(1, 0, 0x10, 0x20, 0x30);
  // In a flat buffer, x = 2 in row 0 would hit the first pixel of row 1, and x = -1 in row 1 would
  // hit (1, 0). Checking the flat index alone would let both writes through, so x and y need their
  // own range checks.
  fb.setPixel(2, 0, 9, 9, 9);  // outside: ignored
  fb.setPixel(-1, 1, 9, 9, 9);
  const auto snap = fb.snapshot();
  EXPECT_EQ(snap.width, 2);
  EXPECT_EQ(snap.height, 2);
  EXPECT_EQ(snap.bgra, (Bytes{0, 0, 0, 255, 0x10, 0x20, 0x30, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
}

TEST(Framebuffer, FillIsClipped) {
  const struct {
    std::ptrdiff_t x, y, w, h;
    int expectedFilled;
  } cases[] = {
      {2, 1, 10, 2, 2 * 2},   // past the right edge: only the inside part
      {-3, -3, 5, 5, 2 * 2},  // from above and left
      {4, 0, 3, 3, 0},        // wholly outside
      {0, 0, 0, 3, 0},        // empty
      {0, 0, 4, 4, 16},
  };
  for (const auto& c : cases) {
    Framebuffer fb(4, 4);
    fb.fill(c.x, c.y, c.w, c.h, 1, 2, 3);
    int filled = 0;
    for (std::ptrdiff_t y = 0; y < 4; ++y)
      for (std::ptrdiff_t x = 0; x < 4; ++x) {
        // Tests against the unclipped rectangle with exclusive right and bottom edges; the loops
        // supply the clipping. The count afterwards guards this formula against a mistake of its
        // own.
        const bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
        EXPECT_EQ(fb.bgra(x, y), (inside ? Pixel{1, 2, 3, 255} : kBlack)) << x << "," << y;
        filled += inside ? 1 : 0;
      }
    EXPECT_EQ(filled, c.expectedFilled);
  }
}

// Overlapping rectangles copy as if from a snapshot taken before the copy; parts whose
// source or destination lies outside are left out.
TEST(Framebuffer, CopyRect) {
  // For "source left of the framebuffer", destination column x reads column x - 7, so 7 is the
  // first with a source and 10 is the exclusive end. For "destination above", the first two rows
  // are lost and row 0 reads row 7.
  const struct {
    const char* name;
    std::ptrdiff_t toX, toY, w, h, fromX, fromY;
    // The part of the destination that changes, as (left, top, right, bottom).
    std::ptrdiff_t left, top, right, bottom;
  } cases[] = {
      {"one row down onto itself", 2, 3, 10, 10, 2, 2, 2, 3, 12, 13},
      {"one row up", 2, 2, 10, 10, 2, 3, 2, 2, 12, 12},
      {"one column right", 3, 2, 10, 10, 2, 2, 3, 2, 13, 12},
      {"one column left", 2, 2, 10, 10, 3, 2, 2, 2, 12, 12},
      {"diagonal down right", 5, 5, 8, 8, 3, 3, 5, 5, 13, 13},
      {"disjoint", 12, 12, 4, 4, 0, 0, 12, 12, 16, 16},
      // fromX = -3: the first three columns have no source; the rest is copied.
      {"source left of the framebuffer", 4, 4, 6, 2, -3, 0, 7, 4, 10, 6},
      {"destination above", 0, -2, 3, 4, 5, 5, 0, 0, 3, 2},
      {"source past the right edge", 0, 0, 8, 1, 12, 3, 0, 0, 4, 1},
      {"destination past the bottom", 1, 14, 2, 5, 1, 0, 1, 14, 3, 16},
      {"wholly outside", 20, 0, 4, 4, 0, 0, 0, 0, 0, 0},
      {"zero width", 0, 0, 0, 4, 1, 1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Framebuffer fb(16, 16);
    markPositions(fb);
    // Overlap makes the copy direction matter. Moving one row down from the top would overwrite
    // row 3 before it is read, and row 4 would then show row 2.
    fb.copyRect(c.toX, c.toY, c.w, c.h, c.fromX, c.fromY);
    for (std::ptrdiff_t y = 0; y < 16; ++y)
      for (std::ptrdiff_t x = 0; x < 16; ++x) {
        const bool changed = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
        // Maps a destination pixel back to its source by undoing the move. This uses the original
        // offsets, not the clipped ones: clipping must not shift the picture.
        const auto expected = changed ? from(x - c.toX + c.fromX, y - c.toY + c.fromY) : from(x, y);
        ASSERT_EQ(fb.bgra(x, y), expected) << c.name << " at " << x << "," << y;
      }
  }
}

TEST(Framebuffer, BlitRawPreferredAndOtherFormats) {
  Framebuffer fb(3, 2);
  // The preferred format: bytes B, G, R, unused; the fourth byte becomes full alpha.
  fb.blitRaw(0, 0, 2, 1, Bytes{0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4}, PixelFormat::preferred);
  EXPECT_EQ(fb.bgra(0, 0), (Pixel{0x10, 0x20, 0x30, 255}));
  EXPECT_EQ(fb.bgra(1, 0), (Pixel{1, 2, 3, 255}));
  // rgb565 little-endian: 00 F8 is red, 1F 00 blue, E0 07 green.
  fb.blitRaw(0, 1, 3, 1, Bytes{0x00, 0xF8, 0x1F, 0x00, 0xE0, 0x07}, PixelFormat::rgb565);
  // The little-endian bytes 00 F8 form 0xF800, with the five red bits set. Full 5-bit and 6-bit
  // values must widen to 255, not to 248 or 252.
  EXPECT_EQ(fb.bgra(0, 1), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(fb.bgra(1, 1), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(fb.bgra(2, 1), (Pixel{0, 255, 0, 255}));
}

TEST(Framebuffer, BlitRawClipsAgainstTheWholeSourceRectangle) {
  Framebuffer fb(2, 2);
  // A 3 × 3 rectangle at (-1, -1): only its bottom-right 2 × 2 lands inside.
  Bytes bytes;
  // The blue byte holds the pixel's index in the 3 × 3 source, so blue alone identifies it.
  for (std::uint8_t i = 0; i < 9; ++i) bytes.insert(bytes.end(), {i, 0, 0, 0});
  fb.blitRaw(-1, -1, 3, 3, bytes, PixelFormat::preferred);
  // Destination (0, 0) is source (1, 1), index 1 * 3 + 1 = 4. The row step stays 3, the source
  // width, although just two columns are drawn; (1, 1) is therefore 2 * 3 + 2 = 8.
  EXPECT_EQ(fb.bgra(0, 0)[0], 4);
  EXPECT_EQ(fb.bgra(1, 0)[0], 5);
  EXPECT_EQ(fb.bgra(0, 1)[0], 7);
  EXPECT_EQ(fb.bgra(1, 1)[0], 8);
  // Bytes beyond the rectangle are ignored.
  bytes.resize(bytes.size() + 7, 0xEE);
  fb.blitRaw(0, 0, 1, 1, bytes, PixelFormat::preferred);
  EXPECT_EQ(fb.bgra(0, 0)[0], 0);
}

TEST(Framebuffer, BlitRawShortOrUnusableInputFailsAndDrawsNothing) {
  const struct {
    const char* name;
    std::size_t bytes;
    PixelFormat format;
    std::ptrdiff_t w, h;
  } cases[] = {
      {"one pixel short", 2 * 2 * 4 - 4, PixelFormat::preferred, 2, 2},
      {"one byte short", 2 * 2 * 2 - 1, PixelFormat::rgb565, 2, 2},
      {"below 8 bits per pixel", 64, PixelFormat{4, 4, false, true, 1, 1, 1, 0, 1, 2}, 2, 2},
      {"a size whose byte count overflows", 64, PixelFormat::preferred, PTRDIFF_MAX / 2, 4},
  };
  for (const auto& c : cases) {
    Framebuffer fb(2, 2);
    try {
      // The filler 0x55 is not black, so a pixel drawn before the error would show.
      fb.blitRaw(0, 0, c.w, c.h, Bytes(c.bytes, 0x55), c.format);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const rfb::RFBError& e) {
      EXPECT_EQ(e, rfb::RFBError::protocolError("Truncated raw rectangle")) << c.name;
    }
    EXPECT_EQ(fb.bgra(0, 0), kBlack) << c.name;
  }
}

TEST(Framebuffer, WithLockedPixelsSeesTheMemoryAndPassesFailuresThrough) {
  Framebuffer fb(3, 2);
  fb.setPixel(2, 1, 9, 8, 7);
  const auto seen = fb.withLockedPixels([](platform::ByteView pixels, std::ptrdiff_t w, std::ptrdiff_t h,
                                           std::ptrdiff_t bytesPerRow) {
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(bytesPerRow, 12);
    EXPECT_EQ(pixels.size(), 24u);
    // Row 1 starts at byte 12 and column 2 lies 8 bytes further, so the pixel is bytes 20 to 23.
    // The callback's return value is passed on to the caller.
    return Pixel{pixels[bytesPerRow + 8], pixels[bytesPerRow + 9], pixels[bytesPerRow + 10], pixels[bytesPerRow + 11]};
  });
  EXPECT_EQ(seen, (Pixel{9, 8, 7, 255}));
  EXPECT_THROW(fb.withLockedPixels([](auto, auto, auto, auto) -> int { throw std::runtime_error("no"); }),
               std::runtime_error);
  // The lock was released by the failure.
  EXPECT_EQ(fb.width(), 3);
}

TEST(VideoFrameSlot, NumbersPicturesAcrossClear) {
  rfb::VideoFrameSlot slot;
  EXPECT_FALSE(slot.latest());
  const auto first = std::make_shared<const platform::video::BgraImage>(2, 2);
  const auto second = std::make_shared<const platform::video::BgraImage>(4, 4);
  slot.put(first);
  slot.put(second);
  auto latest = slot.latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->number, 2u);
  EXPECT_EQ(latest->frame, second);
  // With one owner left, the test's own pointer, the slot holds just the newest picture.
  EXPECT_EQ(first.use_count(), 1) << "the replaced picture is released";
  slot.clear();
  EXPECT_FALSE(slot.latest());
  slot.put(first);
  latest = slot.latest();
  ASSERT_TRUE(latest);
  // Clearing removes the picture but keeps the counter. The same picture put in again gets number
  // 3, so a reader comparing numbers sees it as new.
  EXPECT_EQ(latest->number, 3u);
  EXPECT_EQ(latest->frame, first);
}

}  // namespace

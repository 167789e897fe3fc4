/*
 * Stores the picture as one row-major array of 32-bit pixels and puts fills, tiles, converted
 * pixels and copies into it. The drawing calls that take a rectangle cut it to the picture and
 * address their source by the uncut one, so a partly hidden rectangle still shows the right part.
 * The public methods take the lock themselves, while the private helpers expect it to be held. The
 * mutex is not recursive, so a method that holds it must not call a public one that locks.
 */
#include "rfb/framebuffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "rfb/pixel_converter.h"
#include "rfb/pixel_format.h"
#include "rfb/precondition.h"
#include "rfb/rfb_error.h"

namespace rfb {

namespace {

constexpr std::uint32_t kOpaqueBlack = 0xFF000000;

std::uint32_t opaque(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  // Blue 0x10, green 0x20 and red 0x30 give 0xFF302010, which a little-endian machine stores as
  // the bytes 10 20 30 FF.
  return std::uint32_t{b} | std::uint32_t{g} << 8 | std::uint32_t{r} << 16 | kOpaqueBlack;
}

// x + length without overflowing: coordinates come from the wire and may be anything.
std::ptrdiff_t end(std::ptrdiff_t start, std::ptrdiff_t length) {
  std::ptrdiff_t sum = 0;
  // The sum is held at the limit it would have passed, so a far too wide rectangle still reaches
  // the picture's edge in clip() instead of wrapping to the other side.
  if (__builtin_add_overflow(start, length, &sum)) return length > 0 ? std::numeric_limits<std::ptrdiff_t>::max()
                                                                     : std::numeric_limits<std::ptrdiff_t>::min();
  return sum;
}

}  // namespace

Framebuffer::Framebuffer(std::ptrdiff_t width, std::ptrdiff_t height) { setSize(width, height); }

// Takes no lock: the constructor runs before another thread can use the object, and resize()
// already holds it.
void Framebuffer::setSize(std::ptrdiff_t width, std::ptrdiff_t height) {
  columns_ = std::max<std::ptrdiff_t>(width, 0);
  rows_ = std::max<std::ptrdiff_t>(height, 0);
  pixels_.assign(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_), kOpaqueBlack);
}

// Locks even for a single number, since resize() may be changing it in another thread. Width and
// height read by two calls can belong to different sizes; snapshot() and withLockedPixels() give a
// matching pair.
std::ptrdiff_t Framebuffer::width() const {
  std::lock_guard guard(lock_);
  return columns_;
}

std::ptrdiff_t Framebuffer::height() const {
  std::lock_guard guard(lock_);
  return rows_;
}

void Framebuffer::resize(std::ptrdiff_t width, std::ptrdiff_t height) {
  decltype(pixels_) old;
  std::lock_guard guard(lock_);
  // The old picture is freed after the lock is released (destruction order of the locals).
  old.swap(pixels_);
  setSize(width, height);
}

// Gives half-open bounds inside the picture. With 100 columns, x = -10 and a width of 30 become
// left 0 and right 20. A rectangle wholly outside, or with a negative size, comes out with left >=
// right or top >= bottom, which empty() tests. The lock must be held, as the size is read here.
Framebuffer::Clip Framebuffer::clip(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width,
                                    std::ptrdiff_t height) const {
  Clip area;
  area.left = std::max<std::ptrdiff_t>(x, 0);
  area.top = std::max<std::ptrdiff_t>(y, 0);
  area.right = std::min(columns_, end(x, width));
  area.bottom = std::min(rows_, end(y, height));
  return area;
}

std::array<std::uint8_t, 4> Framebuffer::bgra(std::ptrdiff_t x, std::ptrdiff_t y) const {
  std::lock_guard guard(lock_);
  if (x < 0 || y < 0 || x >= columns_ || y >= rows_) return {0, 0, 0, 0};
  const std::uint32_t v = pixels_[static_cast<std::size_t>(y * columns_ + x)];
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

void Framebuffer::setPixel(std::ptrdiff_t x, std::ptrdiff_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::lock_guard guard(lock_);
  if (x < 0 || y < 0 || x >= columns_ || y >= rows_) return;
  pixels_[static_cast<std::size_t>(y * columns_ + x)] = opaque(b, g, r);
}

// Does no bounds check of its own: the area must come from clip() under the same lock, or a resize
// in between could make it point outside the array.
void Framebuffer::fillClipped(const Clip& area, std::uint32_t value) {
  if (area.empty()) return;
  for (std::ptrdiff_t row = area.top; row < area.bottom; ++row) {
    auto* first = pixels_.data() + row * columns_;
    std::fill(first + area.left, first + area.right, value);
  }
}

void Framebuffer::fill(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height,
                       std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::lock_guard guard(lock_);
  fillClipped(clip(x, y, width, height), opaque(b, g, r));
}

// Writes the value as it is. Unlike fill(), it does not set the alpha byte, so the caller must
// supply it.
void Framebuffer::fillValue(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height,
                            std::uint32_t value) {
  std::lock_guard guard(lock_);
  fillClipped(clip(x, y, width, height), value);
}

void Framebuffer::drawTile(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height,
                           const std::uint32_t* values) {
  std::lock_guard guard(lock_);
  const Clip area = clip(x, y, width, height);
  if (area.empty()) return;
  const auto count = static_cast<std::size_t>(area.right - area.left) * 4;
  for (std::ptrdiff_t row = area.top; row < area.bottom; ++row) {
    // Skips the source rows and columns that were cut off, stepping by the uncut width. A tile of
    // width 64 at x = -10 starts each row at its value 10 and copies at most 54.
    const std::uint32_t* source = values + (row - y) * width + (area.left - x);
    std::memcpy(pixels_.data() + row * columns_ + area.left, source, count);
  }
}

void Framebuffer::blitRaw(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height,
                          platform::ByteView bytes, const PixelFormat& format) {
  const std::uint64_t bytesPerPixel = format.bitsPerPixel / 8;
  // A negative size counts as 0, so it needs no bytes and drawConverted() returns without drawing.
  const auto w = static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(width, 0));
  const auto h = static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(height, 0));
  // The product must not wrap: a size that does not even fit 64 bits is surely truncated.
  std::uint64_t needed = 0;
  const bool huge = __builtin_mul_overflow(w, h, &needed) || __builtin_mul_overflow(needed, bytesPerPixel, &needed);
  // Below 8 bits the bytes per pixel come to 0, and the size check would pass for any input, so
  // that case is refused by itself.
  if (format.bitsPerPixel < 8 || huge || bytes.size() < needed) throw RFBError::protocolError("Truncated raw rectangle");
  drawConverted(x, y, width, height, bytes, bytesPerPixel, PixelConverter(format));
}

void Framebuffer::drawConverted(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height,
                                platform::ByteView source, std::size_t bytesEach, const PixelConverter& converter) {
  // Must come before the check below, which divides by the width.
  if (width <= 0 || height <= 0) return;
  // Dividing avoids a product that could overflow. For 24 bytes, 4 per pixel and a width of 3, the
  // source holds 24 / 4 / 3 = 2 full rows, so a height of 3 is refused. The uncut rectangle is
  // measured, even if little of it is visible.
  require(bytesEach > 0 && source.size() / bytesEach / static_cast<std::size_t>(width) >= static_cast<std::size_t>(height),
          "converted pixels shorter than their rectangle");
  std::lock_guard guard(lock_);
  const Clip area = clip(x, y, width, height);
  if (area.empty()) return;
  const auto count = static_cast<std::size_t>(area.right - area.left);
  for (std::ptrdiff_t row = area.top; row < area.bottom; ++row) {
    // Counts in pixels of the uncut rectangle; the step to bytes comes with bytesEach below.
    const std::size_t sourcePixel =
        static_cast<std::size_t>(row - y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(area.left - x);
    converter.convert(source.subspan(sourcePixel * bytesEach), count, bytesEach,
                      {pixels_.data() + row * columns_ + area.left, count});
  }
}

void Framebuffer::copyRect(std::ptrdiff_t toX, std::ptrdiff_t toY, std::ptrdiff_t width, std::ptrdiff_t height,
                           std::ptrdiff_t fromX, std::ptrdiff_t fromY) {
  if (width <= 0 || height <= 0) return;
  std::lock_guard guard(lock_);
  // Shift both rectangles right and down together until neither starts above or left of
  // the framebuffer, then take what fits for both.
  const std::ptrdiff_t dx = std::max({std::ptrdiff_t{0}, -toX, -fromX});
  const std::ptrdiff_t dy = std::max({std::ptrdiff_t{0}, -toY, -fromY});
  // The width left after the shift is limited by the right edge for target and source alike. With
  // 100 columns, toX = -5, fromX = 10 and a width of 20, dx is 5, and min(15, 100, 85) = 15
  // columns go from column 15 to column 0.
  const std::ptrdiff_t copiedWidth = std::min({width - dx, columns_ - (toX + dx), columns_ - (fromX + dx)});
  const std::ptrdiff_t copiedHeight = std::min({height - dy, rows_ - (toY + dy), rows_ - (fromY + dy)});
  if (copiedWidth <= 0 || copiedHeight <= 0) return;
  const auto bytes = static_cast<std::size_t>(copiedWidth) * 4;
  auto move = [&](std::ptrdiff_t row) {
    // The two ranges can overlap within one row when the copy is purely sideways, which memmove
    // allows and memcpy does not.
    std::memmove(pixels_.data() + (toY + dy + row) * columns_ + toX + dx,
                 pixels_.data() + (fromY + dy + row) * columns_ + fromX + dx, bytes);
  };
  // Copying down, the source rows below would be overwritten before they are read.
  if (fromY < toY) {
    // Moving 3 rows from row 0 to row 1 goes 2 to 3, 1 to 2, 0 to 1, so a row is read before it is
    // overwritten.
    for (std::ptrdiff_t row = copiedHeight - 1; row >= 0; --row) move(row);
  } else {
    // Copying up, the top row goes first for the same reason. On a level copy the order of rows
    // does not matter.
    for (std::ptrdiff_t row = 0; row < copiedHeight; ++row) move(row);
  }
}

Framebuffer::Snapshot Framebuffer::snapshot() const {
  std::lock_guard guard(lock_);
  Snapshot copy;
  // Size and pixels are taken under one lock, so they belong together even if another thread
  // resizes.
  copy.width = columns_;
  copy.height = rows_;
  copy.bgra.resize(pixels_.size() * 4);
  // On a little-endian machine the pixels already lie in memory as B, G, R, A and can be copied in
  // one piece. Elsewhere the bytes are taken out by shifting, blue first.
  if constexpr (std::endian::native == std::endian::little) {
    if (!pixels_.empty()) std::memcpy(copy.bgra.data(), pixels_.data(), copy.bgra.size());
  } else {
    for (std::size_t i = 0; i < pixels_.size(); ++i) {
      const std::uint32_t v = pixels_[i];
      for (int k = 0; k < 4; ++k) copy.bgra[i * 4 + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  }
  return copy;
}

}  // namespace rfb

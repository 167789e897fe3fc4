#include "rfb/pixel_converter.h"

#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEZ_PACKED_TRIPLES_SSSE3 1
#endif

#include "rfb/pixel_channel.h"
#include "rfb/precondition.h"

namespace rfb {
namespace {

static_assert(std::endian::native == std::endian::little, "framebuffer words are stored little-endian");

constexpr std::uint32_t kOpaque = 0xFF000000;

bool isNative(const PixelFormat& f) {
  return f.bitsPerPixel == 32 && !f.bigEndian && f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255 &&
         f.redShift == 16 && f.greenShift == 8 && f.blueShift == 0;
}

inline std::uint32_t loadLE32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

#ifdef ZEZ_PACKED_TRIPLES_SSSE3
// Four blue, green, red triples into opaque words with one byte shuffle. The load takes 16
// bytes for the 12 of the four pixels.
__attribute__((target("ssse3"))) inline void packFourTriples(const std::uint8_t* in, std::uint32_t* out) {
  const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i triples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_or_si128(_mm_shuffle_epi8(triples, order), _mm_set1_epi32(static_cast<int>(kOpaque))));
}

// Returns how many pixels it did, stopping where a load would read past the input: each takes
// 4 bytes more than its four pixels.
__attribute__((target("ssse3"))) std::size_t packTriplesSsse3(const std::uint8_t* in, std::size_t pixels,
                                                               std::uint32_t* out) {
  std::size_t i = 0;
  for (; i + 18 <= pixels; i += 16) {
    for (std::size_t k = 0; k < 16; k += 4) packFourTriples(in + 3 * (i + k), out + i + k);
  }
  for (; i + 6 <= pixels; i += 4) packFourTriples(in + 3 * i, out + i);
  return i;
}

// Every x86-64 processor made since 2011 has it, but the baseline that the distribution
// compiles for does not.
bool hasSsse3() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}
#endif

}  // namespace

PixelConverter::Channel::Channel(std::uint32_t shift_, std::uint16_t max_, std::uint32_t position_)
    : shift(shift_), max(max_), position(position_) {
  if (max >= 256) return;
  levels.resize(std::size_t{max} + 1);
  for (std::uint32_t i = 0; i <= max; ++i) levels[i] = pixel_channel::scale(i, max) << position;
}

std::uint32_t PixelConverter::Channel::contribution(std::uint32_t value) const {
  const auto c = pixel_channel::extract(value, shift, max);
  if (!levels.empty()) return levels[c];
  return position >= 32 ? 0 : pixel_channel::scale(c, max) << position;
}

PixelConverter::PixelConverter(const PixelFormat& format)
    : bytesPerPixel_(format.bytesPerPixel()),
      bytesPerCPixel_(format.bytesPerCPixel()),
      native_(isNative(format)),
      bigEndian_(format.bigEndian),
      red_(format.redShift, format.redMax, 16),
      green_(format.greenShift, format.greenMax, 8),
      blue_(format.blueShift, format.blueMax, 0) {}

std::uint32_t PixelConverter::packOne(const std::uint8_t* source, std::size_t count) const {
  if (native_) {
    // Blue, green, red as they stand; a fourth byte is never looked at.
    std::uint32_t v = 0;
    const std::size_t n = count < 3 ? count : 3;
    for (std::size_t k = 0; k < n; ++k) v |= std::uint32_t{source[k]} << (8 * k);
    return v | kOpaque;
  }
  const auto v = pixel_channel::readValue(source, count, bigEndian_);
  return red_.contribution(v) | green_.contribution(v) | blue_.contribution(v) | kOpaque;
}

std::uint32_t PixelConverter::pack(platform::ByteView source, std::size_t count) const {
  require(source.size() >= count, "pixel bytes shorter than one pixel");
  return packOne(source.data(), count);
}

void PixelConverter::convert(platform::ByteView source, std::size_t pixels, std::size_t bytesEach,
                             std::span<std::uint32_t> into) const {
  require(into.size() >= pixels, "conversion output too small");
  require(bytesEach == 0 || source.size() / bytesEach >= pixels, "conversion input too small");
  const std::uint8_t* in = source.data();
  std::uint32_t* out = into.data();
  if (native_ && bytesEach == 4) {
    // Every frame of a client in the preferred format comes through here: copy the words
    // and force the alpha byte, in blocks the compiler turns into vector code.
    std::size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
      for (std::size_t k = 0; k < 16; ++k) out[i + k] = loadLE32(in + 4 * (i + k)) | kOpaque;
    }
    for (; i + 4 <= pixels; i += 4) {
      for (std::size_t k = 0; k < 4; ++k) out[i + k] = loadLE32(in + 4 * (i + k)) | kOpaque;
    }
    for (; i < pixels; ++i) out[i] = loadLE32(in + 4 * i) | kOpaque;
    return;
  }
  if (native_ && bytesEach == 3) {
    // ZRLE's compressed pixels in the preferred format: blue, green, red without the unused
    // byte. Every raw tile of such a session comes through here. Each pixel but the last is
    // read as a word, whose top byte (the next pixel's first) the alpha replaces. A byte
    // shuffle does four pixels at once where the processor has one, two to three times as
    // fast.
    std::size_t i = 0;
#ifdef ZEZ_PACKED_TRIPLES_SSSE3
    if (hasSsse3()) i = packTriplesSsse3(in, pixels, out);
#endif
    for (; i + 17 <= pixels; i += 16) {
      for (std::size_t k = 0; k < 16; ++k) out[i + k] = loadLE32(in + 3 * (i + k)) | kOpaque;
    }
    for (; i + 1 < pixels; ++i) out[i] = loadLE32(in + 3 * i) | kOpaque;
    if (i < pixels) {
      const std::uint8_t* last = in + 3 * i;
      out[i] = std::uint32_t{last[0]} | std::uint32_t{last[1]} << 8 | std::uint32_t{last[2]} << 16 | kOpaque;
    }
    return;
  }
  // The usual sizes get loops with the pixel size fixed, so that reading a pixel unrolls.
  switch (bytesEach) {
    case 1: return convertFixed<1>(in, pixels, out);
    case 2: return convertFixed<2>(in, pixels, out);
    case 3: return convertFixed<3>(in, pixels, out);
    case 4: return convertFixed<4>(in, pixels, out);
    default:
      for (std::size_t i = 0; i < pixels; ++i) out[i] = packOne(in + i * bytesEach, bytesEach);
  }
}

template <std::size_t BytesEach>
void PixelConverter::convertFixed(const std::uint8_t* in, std::size_t pixels, std::uint32_t* out) const {
  if (native_ || red_.levels.empty() || green_.levels.empty() || blue_.levels.empty()) {
    for (std::size_t i = 0; i < pixels; ++i) out[i] = packOne(in + i * BytesEach, BytesEach);
    return;
  }
  // Every channel has its table: hoist the tables, and fold a shift of 32 or more into a mask of 0.
  struct Lookup {
    const std::uint32_t* levels;
    std::uint32_t shift;
    std::uint32_t mask;
  };
  const auto lookup = [](const Channel& c) {
    return c.shift >= 32 ? Lookup{c.levels.data(), 0, 0} : Lookup{c.levels.data(), c.shift, c.max};
  };
  const Lookup r = lookup(red_), g = lookup(green_), b = lookup(blue_);
  const auto run = [&](auto bigEndian) {
    for (std::size_t i = 0; i < pixels; ++i) {
      const auto v = pixel_channel::readValue(in + i * BytesEach, BytesEach, bigEndian.value);
      out[i] = r.levels[(v >> r.shift) & r.mask] | g.levels[(v >> g.shift) & g.mask] | b.levels[(v >> b.shift) & b.mask] |
               kOpaque;
    }
  };
  if (bigEndian_) {
    run(std::true_type{});
  } else {
    run(std::false_type{});
  }
}
}  // namespace rfb

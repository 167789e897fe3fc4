#include "platform/x11/bgrx_to_nv12.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::x11 {

namespace {

// BT.709 from full-range R'G'B' to limited-range Y'CbCr. Luma coefficients carry 15
// fractional bits; chroma ones 13, as they weigh the sum of a 2×2 block (4 = 2^2). The
// chroma rows each sum to 0, so a grey stays exactly 128.
constexpr int kYB = 2032, kYG = 20127, kYR = 5983;
constexpr int kCbB = 3598, kCbG = -2774, kCbR = -824;
constexpr int kCrB = -330, kCrG = -3268, kCrR = 3598;
constexpr int kShift = 15;
constexpr int kLumaOffset = (16 << kShift) + (1 << (kShift - 1));
constexpr int kChromaOffset = (128 << kShift) + (1 << (kShift - 1));

std::uint8_t level(int value) { return static_cast<std::uint8_t>(std::clamp(value >> kShift, 0, 255)); }

std::uint8_t luma(const std::uint8_t* p) { return level(kYB * p[0] + kYG * p[1] + kYR * p[2] + kLumaOffset); }

// Columns [x, width) of one pair of rows.
void convertColumns(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* luma0, std::uint8_t* luma1,
                    std::uint8_t* chroma, int x, int width) {
  for (; x < width; x += 2) {
    const std::uint8_t* a = row0 + 4 * x;
    const std::uint8_t* b = row1 + 4 * x;
    luma0[x] = luma(a);
    luma0[x + 1] = luma(a + 4);
    luma1[x] = luma(b);
    luma1[x + 1] = luma(b + 4);
    const int blue = a[0] + a[4] + b[0] + b[4];
    const int green = a[1] + a[5] + b[1] + b[5];
    const int red = a[2] + a[6] + b[2] + b[6];
    chroma[x] = level(kCbB * blue + kCbG * green + kCbR * red + kChromaOffset);
    chroma[x + 1] = level(kCrB * blue + kCrG * green + kCrR * red + kChromaOffset);
  }
}

#if defined(__x86_64__)

// One pixel's coefficients as 16-bit words in the pixel's order B, G, R, X.
constexpr long long coefficientWords(int b, int g, int r) {
  return static_cast<long long>(static_cast<std::uint64_t>(static_cast<std::uint16_t>(b)) |
                                static_cast<std::uint64_t>(static_cast<std::uint16_t>(g)) << 16 |
                                static_cast<std::uint64_t>(static_cast<std::uint16_t>(r)) << 32);
}

// 32 values of 32 bits, in order across four registers, to 32 bytes with saturation.
__attribute__((target("avx2"))) __m256i packBytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i words = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  // The packs work within 128-bit lanes; this puts the four-byte groups back in order.
  return _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Luma of 8 pixels as 32-bit values in order.
__attribute__((target("avx2"))) __m256i luma8(__m256i pixels, __m256i coefficients, __m256i offset) {
  const __m256i zero = _mm256_setzero_si256();
  // Per lane: pixels 0, 1 (lo) and 2, 3 (hi) of the lane's four, as 16-bit B, G, R, X.
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(pixels, zero), coefficients);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(pixels, zero), coefficients);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), offset), kShift);
}

// Cb, Cr of the four 2×2 blocks under 8 pixels of two rows, as 32-bit values in order.
__attribute__((target("avx2"))) __m256i chroma8(__m256i top, __m256i bottom, __m256i blue, __m256i red,
                                                __m256i offset) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(top, zero), _mm256_unpacklo_epi8(bottom, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(top, zero), _mm256_unpackhi_epi8(bottom, zero));
  // Left and right pixel of each block side by side, then their sum: B, G, R, X of a block.
  const __m256i blocks = _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
  const __m256i both = _mm256_hadd_epi32(_mm256_madd_epi16(blocks, blue), _mm256_madd_epi16(blocks, red));
  const __m256i interleaved = _mm256_shuffle_epi32(both, _MM_SHUFFLE(3, 1, 2, 0));
  return _mm256_srai_epi32(_mm256_add_epi32(interleaved, offset), kShift);
}

__attribute__((target("avx2"))) void convertAvx2(const BgrxImage& source, const Nv12Planes& destination) {
  const __m256i lumaCoefficients = _mm256_set1_epi64x(coefficientWords(kYB, kYG, kYR));
  const __m256i cb = _mm256_set1_epi64x(coefficientWords(kCbB, kCbG, kCbR));
  const __m256i cr = _mm256_set1_epi64x(coefficientWords(kCrB, kCrG, kCrR));
  const __m256i lumaOffset = _mm256_set1_epi32(kLumaOffset);
  const __m256i chromaOffset = _mm256_set1_epi32(kChromaOffset);
  const int vectorWidth = source.width / 32 * 32;
  for (int y = 0; y < source.height; y += 2) {
    const std::uint8_t* row0 = source.pixels + source.bytesPerRow * static_cast<std::size_t>(y);
    const std::uint8_t* row1 = row0 + source.bytesPerRow;
    std::uint8_t* luma0 = destination.luma + destination.lumaStride * static_cast<std::size_t>(y);
    std::uint8_t* luma1 = luma0 + destination.lumaStride;
    std::uint8_t* chroma = destination.chroma + destination.chromaStride * static_cast<std::size_t>(y / 2);
    for (int x = 0; x < vectorWidth; x += 32) {
      __m256i top[4], bottom[4];
      for (int i = 0; i < 4; ++i) {
        top[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * x + 32 * i));
        bottom[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * x + 32 * i));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma0 + x),
                          packBytes(luma8(top[0], lumaCoefficients, lumaOffset),
                                    luma8(top[1], lumaCoefficients, lumaOffset),
                                    luma8(top[2], lumaCoefficients, lumaOffset),
                                    luma8(top[3], lumaCoefficients, lumaOffset)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma1 + x),
                          packBytes(luma8(bottom[0], lumaCoefficients, lumaOffset),
                                    luma8(bottom[1], lumaCoefficients, lumaOffset),
                                    luma8(bottom[2], lumaCoefficients, lumaOffset),
                                    luma8(bottom[3], lumaCoefficients, lumaOffset)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(chroma + x),
                          packBytes(chroma8(top[0], bottom[0], cb, cr, chromaOffset),
                                    chroma8(top[1], bottom[1], cb, cr, chromaOffset),
                                    chroma8(top[2], bottom[2], cb, cr, chromaOffset),
                                    chroma8(top[3], bottom[3], cb, cr, chromaOffset)));
    }
    convertColumns(row0, row1, luma0, luma1, chroma, vectorWidth, source.width);
  }
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#else

bool hasAvx2() { return false; }

#endif

}  // namespace

void convertBgrxToNv12Portable(const BgrxImage& source, const Nv12Planes& destination) {
  for (int y = 0; y < source.height; y += 2) {
    const std::uint8_t* row0 = source.pixels + source.bytesPerRow * static_cast<std::size_t>(y);
    std::uint8_t* luma0 = destination.luma + destination.lumaStride * static_cast<std::size_t>(y);
    convertColumns(row0, row0 + source.bytesPerRow, luma0, luma0 + destination.lumaStride,
                   destination.chroma + destination.chromaStride * static_cast<std::size_t>(y / 2), 0, source.width);
  }
}

void convertBgrxToNv12(const BgrxImage& source, const Nv12Planes& destination) {
#if defined(__x86_64__)
  if (hasAvx2()) return convertAvx2(source, destination);
#endif
  convertBgrxToNv12Portable(source, destination);
}

bool bgrxToNv12IsVectorised() { return hasAvx2(); }

}  // namespace platform::x11

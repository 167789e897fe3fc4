// Pixel conversion into framebuffer words: the native fast path (a client in the preferred
// format), its three-byte form (the compressed pixels of ZRLE) and the table path of rgb565,
// in pixels per second over one 1920x1080 picture.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/benchmark_main.h"
#include "rfb/pixel_converter.h"

namespace {

constexpr std::size_t kPixels = 1920 * 1080;

void convert(benchmark::State& state, const rfb::PixelFormat& format, bool compressed = false) {
  const rfb::PixelConverter converter(format);
  const auto bytesEach = static_cast<std::size_t>(compressed ? converter.bytesPerCPixel() : converter.bytesPerPixel());
  platform::Bytes source(kPixels * bytesEach);
  std::mt19937 random(1);
  for (auto& b : source) b = static_cast<std::uint8_t>(random());
  std::vector<std::uint32_t> out(kPixels);
  for (auto _ : state) {
    converter.convert(source, kPixels, bytesEach, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(kPixels), benchmark::Counter::kIsIterationInvariantRate);
}

void nativeFastPath(benchmark::State& state) { convert(state, rfb::PixelFormat::preferred); }
void nativeCompressedPixels(benchmark::State& state) { convert(state, rfb::PixelFormat::preferred, true); }
void rgb565(benchmark::State& state) { convert(state, rfb::PixelFormat::rgb565); }

}  // namespace

BENCHMARK(nativeFastPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(nativeCompressedPixels)->Unit(benchmark::kMicrosecond);
BENCHMARK(rgb565)->Unit(benchmark::kMicrosecond);
int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }

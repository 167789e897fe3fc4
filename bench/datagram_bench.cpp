// Seal plus open of one largest-segment payload (1181 bytes) through the datagram layer,
// beside the same two ChaCha20-Poly1305 calls made on libsodium directly with preallocated
// buffers, in the same run on the same core, their repetitions interleaved. Prints the ratio
// of the two rates.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/benchmark_main.h"
#include "platform/little_endian.h"
#include "tunnel/noise_ik.h"
#include "tunnel/transport_cipher.h"

namespace {

constexpr std::size_t kPayload = 1181;
constexpr std::size_t kHeader = tunnel::TransportCipher::kHeaderSize;
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;

// The static pair is made on the first call and kept; later calls draw random keys but discard
// them. Both ends thus share one pair with the directions swapped, so the receiver opens with the
// key the sender seals with.
tunnel::NoiseIK::TransportKeys keys(bool initiator) {
  tunnel::NoiseIK::Key a{}, b{};
  randombytes_buf(a.data(), a.size());
  randombytes_buf(b.data(), b.size());
  static const auto pair = std::make_pair(a, b);
  return initiator ? tunnel::NoiseIK::TransportKeys{pair.first, pair.second}
                   : tunnel::NoiseIK::TransportKeys{pair.second, pair.first};
}

// The baseline: all buffers are allocated before the loop, so an iteration costs the header, the
// nonce and the two library calls.
void rawLibsodium(benchmark::State& state) {
  const auto k = keys(true).send;
  platform::Bytes payload(kPayload, 0x5a), datagram(kHeader + kPayload + kTag), opened(kPayload);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // Fills 1 + 4 + 8 = 13 header bytes, which both calls below take as associated data:
    // authenticated but not encrypted.
    datagram[0] = 0x03;
    tunnel::Wire::putU32(datagram.data() + 1, 7);
    tunnel::Wire::putU64(datagram.data() + 5, counter);
    const auto nonce = tunnel::NoiseIK::nonce(counter);
    unsigned long long length = 0;
    // The ciphertext goes right behind the header with its 16-byte tag appended, so decryption
    // gets 1181 + 16 = 1197 bytes.
    crypto_aead_chacha20poly1305_ietf_encrypt(datagram.data() + kHeader, &length, payload.data(), payload.size(),
                                              datagram.data(), kHeader, nullptr, nonce.data(), k.data());
    const int status = crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &length, nullptr,
                                                                 datagram.data() + kHeader, kPayload + kTag,
                                                                 datagram.data(), kHeader, nonce.data(), k.data());
    // Keeps the compiler from dropping work whose results nobody reads.
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(opened.data());
    ++counter;
  }
  // Yields the items_per_second counter that RatioReporter looks up; without it no ratio is
  // printed.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
}

// The same round trip through two ciphers with opposite keys; the buffers that seal and open
// return are part of the measured time.
void datagramLayer(benchmark::State& state) {
  tunnel::TransportCipher sender(keys(true));
  tunnel::TransportCipher receiver(keys(false));
  const platform::Bytes payload(kPayload, 0x5a);
  for (auto _ : state) {
    const platform::Bytes datagram = sender.seal(payload, 7);
    auto opened = receiver.open(datagram);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
}

// main finds the medians by these exact names, and its printed "median of 5" relies on the
// repetitions set here.
BENCHMARK(rawLibsodium)->Name("SealOpen1181/raw_libsodium")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(datagramLayer)->Name("SealOpen1181/datagram_layer")->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median rate of each benchmark to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Repetitions also yield other aggregates, such as the mean and the standard deviation; only
      // the median is kept.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        const auto found = run.counters.find("items_per_second");
        if (found != run.counters.end()) medians[run.run_name.function_name] = found->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  // Must precede any key generation or cipher call. A result of 1 means already initialised, so
  // only negative values are failures.
  if (sodium_init() < 0) return 1;
  RatioReporter reporter;
  if (const int status = bench::runBenchmarks(argc, argv, &reporter)) return status;
  const auto raw = reporter.medians.find("SealOpen1181/raw_libsodium");
  const auto layer = reporter.medians.find("SealOpen1181/datagram_layer");
  // A filter on the command line can leave out either benchmark, and then there is no ratio. Raw
  // 500,000/s against 450,000/s would print 0.900.
  if (raw != reporter.medians.end() && layer != reporter.medians.end()) {
    std::printf("\nseal+open of %zu bytes, median of 5: raw libsodium %.0f/s, datagram layer %.0f/s, ratio %.3f\n",
                kPayload, raw->second, layer->second, layer->second / raw->second);
  }
  return 0;
}

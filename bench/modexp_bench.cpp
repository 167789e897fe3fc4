// Modular exponentiation with an exponent as long as the odd modulus, as the Diffie-Hellman
// exchange of Apple authentication uses it: ccrypto_modexp beside OpenSSL's BN_mod_exp, on
// the same inputs in the same run, their repetitions interleaved.

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <memory>
#include <random>

#include "bench/benchmark_main.h"
#include "platform/bytes.h"
#include "rfb/native/modexp.h"

namespace {

using platform::Bytes;

struct Inputs {
  Bytes base;
  Bytes exponent;
  Bytes modulus;
};

// Seeding with the length gives both benchmarks the same operands at each size, on every run. The
// braced initialiser evaluates left to right, so the draws always fill base, exponent and modulus
// in that order.
Inputs inputs(std::size_t length) {
  std::mt19937_64 random(length);
  const auto bytes = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  };
  Inputs in{bytes(length), bytes(length), bytes(length)};
  // The top bit fixes the modulus at its full width, so 128 bytes always make 1024 bits; the low
  // bit makes it odd.
  in.modulus.front() |= 0x80;
  in.modulus.back() |= 1;
  return in;
}

void ccryptoModexp(benchmark::State& state) {
  const auto in = inputs(static_cast<std::size_t>(state.range(0)));
  Bytes out(in.modulus.size());
  for (auto _ : state) {
    const int status = ccrypto_modexp(in.base.data(), in.base.size(), in.exponent.data(), in.exponent.size(),
                                      in.modulus.data(), in.modulus.size(), out.data());
    // Keeps the compiler from treating the results as unused and dropping work from the timed
    // loop.
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
}

struct BigNumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct BigNumContextFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using BigNum = std::unique_ptr<BIGNUM, BigNumFree>;

// Reads the bytes as big-endian, so front() is the most significant. The null argument makes
// OpenSSL allocate the number, which the returned pointer then owns.
BigNum fromBytes(const Bytes& bytes) { return BigNum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// Conversions and allocations stay ahead of the loop, so only BN_mod_exp is timed; result and
// context are reused by each iteration.
void opensslBnModExp(benchmark::State& state) {
  const auto in = inputs(static_cast<std::size_t>(state.range(0)));
  const auto base = fromBytes(in.base);
  const auto exponent = fromBytes(in.exponent);
  const auto modulus = fromBytes(in.modulus);
  const BigNum result(BN_new());
  const std::unique_ptr<BN_CTX, BigNumContextFree> context(BN_CTX_new());
  for (auto _ : state) {
    const int status = BN_mod_exp(result.get(), base.get(), exponent.get(), modulus.get(), context.get());
    benchmark::DoNotOptimize(status);
  }
}

}  // namespace

// Arguments are lengths in bytes: 128 is 1024 bits, 1024 is 8192.
BENCHMARK(ccryptoModexp)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(opensslBnModExp)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }

// The tunnel host's replay guard: one check of a new message id with 0 to 100,000 ids
// already remembered, in the steady state of a flood (one id forgotten per id recorded).
// Beside it, in the same run, a guard that sweeps a sorted map on every check, the form
// whose cost grows with what a flood leaves behind. The time per check should not depend
// on the number of ids. The two forms' repetitions run interleaved.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench/benchmark_main.h"
#include "tunnel/host/seen_message_ids.h"

namespace {

constexpr double kMemory = tunnel::SeenMessageIDs::kMemory;

std::string idOf(std::uint64_t n) { return "3F2504E0-4F89-41D3-9A0C-" + std::to_string(1'000'000'000'000 + n); }

class SweptMap {
 public:
  bool isFresh(const std::string& id, double now) {
    std::erase_if(seen_, [now](const auto& entry) { return now - entry.second >= kMemory; });
    return seen_.emplace(id, now).second;
  }
  // Records without the sweep, which would find nothing to forget while the memory fills up
  // and would make filling it take minutes.
  void remember(const std::string& id, double now) { seen_.emplace(id, now); }

 private:
  std::map<std::string, double> seen_;
};

void remember(tunnel::SeenMessageIDs& guard, const std::string& id, double now) { guard.isFresh(id, now); }
void remember(SweptMap& guard, const std::string& id, double now) { guard.remember(id, now); }

template <typename Guard>
void check(benchmark::State& state) {
  const auto remembered = static_cast<std::uint64_t>(state.range(0));
  // Ids spaced evenly over the memory, so that each new check lets exactly one go.
  const double step = remembered == 0 ? kMemory : kMemory / static_cast<double>(remembered);
  Guard guard;
  std::uint64_t next = 0;
  double now = 0;
  for (; next < remembered; ++next, now += step) remember(guard, idOf(next), now);
  for (auto _ : state) {
    benchmark::DoNotOptimize(guard.isFresh(idOf(next++), now));
    now += step;
  }
  state.SetItemsProcessed(state.iterations());
}

void hashedWithTimeOrder(benchmark::State& state) { check<tunnel::SeenMessageIDs>(state); }
void sweptMap(benchmark::State& state) { check<SweptMap>(state); }

BENCHMARK(hashedWithTimeOrder)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(sweptMap)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }

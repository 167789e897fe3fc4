#pragma once

// The main of the benchmarks built on Google Benchmark. Its --help lists the library's
// options; an argument it does not know is named and ends the program with 2, as the tools
// do. Repetitions of the benchmarks run interleaved in random order unless the command line
// says otherwise (--benchmark_enable_random_interleaving=false), so that the two sides of a
// comparison take turns at going first rather than one side's repetitions all running
// before the other's.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace bench {

inline int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr) {
  startRun();
  std::vector<char*> arguments(argv, argv + argc);
  const char* interleaving = "--benchmark_enable_random_interleaving";
  bool chosen = false;
  for (int i = 1; i < argc; ++i) chosen = chosen || std::strncmp(argv[i], interleaving, std::strlen(interleaving)) == 0;
  std::string interleaved = std::string(interleaving) + "=true";
  if (!chosen) arguments.insert(arguments.begin() + 1, interleaved.data());
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

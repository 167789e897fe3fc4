/*
 * Makes standard output line-buffered, then arms the cleanup on signals.
 */
#include "bench_support.h"

#include <cstdio>

#include "support/signal_cleanup.h"

namespace bench {

void startRun() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing_support::cleanUpOnSignals();
}

}  // namespace bench

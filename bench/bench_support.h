#pragma once

// What every benchmark does alike: its lines leave as they are printed, a stop by SIGINT or
// SIGTERM leaves nothing of it behind, and the two sides of a comparison take turns at going
// first.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// Call in main before the run makes anything. Standard output is written a line at a time also into a file or a
// pipe, so that a run that is watched, or stopped, shows each figure once it is measured;
// SIGINT and SIGTERM end the program only after the child processes, network namespaces and
// temporary files that it made are gone (testing_support::cleanUpOnSignals).
void startRun();

// Whether our side goes first in round `round` of a comparison: in every other round, so
// that what one run leaves to the next (warm caches, the allocator's free memory, a
// processor's clock raised by the work before) falls on both sides alike.
inline bool oursFirst(std::size_t round) { return round % 2 == 0; }

// Runs the two sides of round `round` in that order.
template <typename Ours, typename Theirs>
void inTurn(std::size_t round, Ours&& ours, Theirs&& theirs) {
  if (oursFirst(round)) {
    ours();
    theirs();
  } else {
    theirs();
    ours();
  }
}

// The middle value; of an even count, the mean of the two middle ones; 0 of none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace bench

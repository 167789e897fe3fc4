#pragma once

// Time as double seconds. The uptime clock is monotonic and does not advance while the
// machine sleeps; the wall clock counts from 1 January 1970. Components take a Clock so
// that tests can drive time themselves.

#include <chrono>
#include <functional>

namespace platform {

using Clock = std::function<double()>;

double uptime();
double wallTime();

inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Converts double seconds to a steady-clock duration for timers; negative values give zero.
inline std::chrono::steady_clock::duration seconds(double value) {
  if (!(value > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace platform

/*
 * Reads the steady and system clocks as fractional seconds; only differences between uptime
 * readings carry meaning.
 */
#include "platform/clocks.h"

namespace platform {

double uptime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wallTime() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace platform

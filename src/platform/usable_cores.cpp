#include "platform/usable_cores.h"

#include <sched.h>

#include <thread>

namespace platform {

std::size_t usableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // A mask larger than cpu_set_t holds (over 1,024 CPUs) is refused; the machine's count
  // is then the best there is.
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1;
}

}  // namespace platform

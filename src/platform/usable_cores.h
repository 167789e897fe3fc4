#pragma once

// How many processors this process may run on: the CPUs its affinity mask allows (taskset,
// cgroups' cpusets), not the machine's count, which std::thread::hardware_concurrency()
// reports. Pools of worker threads size themselves by it, since threads beyond the allowed
// CPUs only queue up behind each other.

#include <cstddef>

namespace platform {

// At least 1.
std::size_t usableCores();

}  // namespace platform

#pragma once

// What a child process has used, read from /proc: processor time and resident memory.

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace testing_support {

// Processor seconds (user and system) the process has used so far.
double cpuSeconds(pid_t pid);
// The share of one core the process used over the next `window` (this thread sleeps).
double cpuShareOver(pid_t pid, std::chrono::milliseconds window);
std::size_t residentKiB(pid_t pid);

}  // namespace testing_support

#pragma once

// One line at a time on standard output, flushed at once, from any thread: the road's
// scripts read these lines while the programs run.

#include <iostream>
#include <mutex>
#include <string>

namespace road {

inline void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

}  // namespace road

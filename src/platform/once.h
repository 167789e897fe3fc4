#pragma once

#include <mutex>

namespace platform {

// A one-shot flag: the first claimant wins, later claims do nothing. Used where two
// racing completions may resume one waiter.
class Once {
 public:
  bool claim() {
    std::lock_guard lock(mutex_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }

 private:
  std::mutex mutex_;
  bool claimed_ = false;
};

}  // namespace platform

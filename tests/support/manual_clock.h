#pragma once

// A wall clock that a test moves by hand, for the rules that measure wall time in
// minutes: copies of clock() all read the same time, from any thread.

#include <atomic>
#include <memory>

#include "platform/clocks.h"

namespace testing_support {

class ManualClock {
 public:
  explicit ManualClock(double start = platform::wallTime()) : now_(std::make_shared<std::atomic<double>>(start)) {}

  platform::Clock clock() const {
    return [now = now_] { return now->load(); };
  }
  double now() const { return now_->load(); }
  void advance(double seconds) const {
    double current = now_->load();
    while (!now_->compare_exchange_weak(current, current + seconds)) {
    }
  }

 private:
  std::shared_ptr<std::atomic<double>> now_;
};

}  // namespace testing_support

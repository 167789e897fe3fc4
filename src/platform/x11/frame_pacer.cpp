#include "platform/x11/frame_pacer.h"

#include <algorithm>

namespace platform::x11 {

namespace {
// Four pictures' worth: a source on a clock of its own that stalls for a few intervals and
// then catches up, or whose changes come late and early by turns, is taken as it changes;
// over any stretch no more than four pictures above the frame rate.
constexpr int kDepth = 4;
}  // namespace

FramePacer::FramePacer(Clock::duration interval, Clock::time_point now) : interval_(interval), last_(now) {
  allowNow(now);
}

void FramePacer::setInterval(Clock::duration interval) {
  interval_ = interval;
  credit_ = std::min(credit_, kDepth * interval_);
}

void FramePacer::allowNow(Clock::time_point now) {
  last_ = now;
  credit_ = kDepth * interval_;
  forced_ = true;
}

FramePacer::Clock::time_point FramePacer::next() const {
  if (forced_) return last_;
  const Clock::time_point funded = last_ + std::max(Clock::duration::zero(), interval_ - credit_);
  return std::max(funded, last_ + interval_ / 2);
}

void FramePacer::taken(Clock::time_point now) {
  credit_ = std::max(Clock::duration::zero(), std::min(credit_ + (now - last_), kDepth * interval_) - interval_);
  last_ = now;
  forced_ = false;
}

}  // namespace platform::x11

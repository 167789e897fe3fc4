#include "server/flow_controller.h"

#include <algorithm>
#include <cmath>

namespace server {

namespace {

constexpr double kConfirmationsKept = 2.0;
constexpr double kRateSpan = 1.0;
constexpr std::int64_t kWindowBeforeMeasurements = 262'144;
constexpr std::int64_t kSmallestWindow = 16'384;
constexpr double kAdjustmentInterval = 1.0;
constexpr double kIncrease = 1.15;
constexpr double kShareOfDelivery = 0.8;

// Halves away from zero, as the rules want: a plain cast would turn 6,000,000 × 1.15, which
// is 6,899,999.999999999 in doubles, into 6,899,999.
std::int64_t rounded(double value) { return std::llround(value); }

}  // namespace

void FlowController::didSend(std::int64_t bytes, double at) { unconfirmed_.push_back({bytes, at}); }

void FlowController::didReceiveRequest(double at) {
  ++requests_;
  // The first request of a session precedes every update.
  if (requests_ < 2) return;
  if (unconfirmed_.empty()) return;
  const Sent oldest = unconfirmed_.front();
  unconfirmed_.pop_front();
  const double rtt = at - oldest.sentAt > 0 ? at - oldest.sentAt : 0;
  minimumRTT_ = minimumRTT_ ? std::min(*minimumRTT_, rtt) : rtt;
  confirmed_.push_back({oldest.bytes, at});
  std::erase_if(confirmed_, [at](const Confirmed& entry) { return at - entry.at > kConfirmationsKept; });
}

double FlowController::deliveryRate(double at) const {
  std::int64_t bytes = 0;
  for (const auto& entry : confirmed_) {
    if (at - entry.at <= kRateSpan) bytes += entry.bytes;
  }
  return static_cast<double>(bytes);
}

std::int64_t FlowController::window(double at) const {
  if (!minimumRTT_ || confirmed_.empty()) return kWindowBeforeMeasurements;
  const double product = *minimumRTT_ * deliveryRate(at) * 2;
  // A clock that jumps by absurd amounts could make the product huge or not a number; the
  // comparisons keep the conversion in range either way.
  if (!(product > static_cast<double>(kSmallestWindow))) return kSmallestWindow;
  if (product >= 9.0e18) return static_cast<std::int64_t>(9.0e18);
  return static_cast<std::int64_t>(product);
}

std::int64_t FlowController::inFlightBytes() const {
  std::int64_t bytes = 0;
  for (const auto& entry : unconfirmed_) bytes += entry.bytes;
  return bytes;
}

bool FlowController::canSend(double at) const {
  const std::int64_t inFlight = inFlightBytes();
  if (unconfirmed_.empty() || inFlight == 0) return true;
  return inFlight < window(at);
}

std::optional<std::int64_t> FlowController::adjustBitrate(double at) {
  if (!lastAdjustment_) {
    // The first call only starts the clock; a drop noted before it counts for the next one.
    lastAdjustment_ = at;
    return std::nullopt;
  }
  if (at - *lastAdjustment_ < kAdjustmentInterval) return std::nullopt;
  lastAdjustment_ = at;
  const std::int64_t previous = bitrate_;
  const double rate = deliveryRate(at);
  std::int64_t proposal;
  if (!droppedSinceAdjustment_) {
    proposal = rounded(static_cast<double>(previous) * kIncrease);
  } else if (rate > 0) {
    proposal = rounded(rate * 8 * kShareOfDelivery);
  } else {
    proposal = previous / 2;
  }
  bitrate_ = std::min(std::max(proposal, minimumBitrate), maximumBitrate);
  droppedSinceAdjustment_ = false;
  if (bitrate_ == previous) return std::nullopt;
  return bitrate_;
}

}  // namespace server

// The timer step and the deadline at which the owner calls it again.

#include <algorithm>
#include <cmath>
#include <limits>

#include "tunnel/stream/reliable_stream.h"

namespace tunnel {

void ReliableStream::tick(double now) {
  if (closure_) return;
  if (now >= lastReceived_ + configuration_.idleTimeout ||
      (!inflight_.empty() && now >= lastAckProgress_ + configuration_.idleTimeout)) {
    closure_ = Closure::timedOut;
    return;
  }
  detectLosses(now);
  if (const auto probe = tailProbeDeadline(); probe && now >= *probe) {
    tailProbeSent_ = true;
    retransmit(inflight_.highestSeq(), now);
  }
  if (!inflight_.empty() && now >= inflight_.lowest().lastSent + rto_) {
    slowStartThreshold_ = std::max(2.0, static_cast<double>(inflight_.size()) * 0.5);
    congestionWindow_ = 2;
    recoveryPoint_ = nextSeq_;
    rto_ = std::min(configuration_.maximumRTO, 2 * rto_);
    retransmit(inflight_.lowestSeq(), now);
  }
  if (now >= lastSent_ + configuration_.keepaliveInterval) {
    outbox_.push_back(Segment::ping());
    lastSent_ = now;
  }
  if (windowClosed() && now >= lastWindowProbe_ + configuration_.windowProbeInterval) {
    outbox_.push_back(Segment::ping());
    lastSent_ = now;
    lastWindowProbe_ = now;
  }
  sendNewSegments(now);
}

std::optional<double> ReliableStream::nextDeadline() const {
  if (closure_) return std::nullopt;
  double deadline = std::min(lastReceived_ + configuration_.idleTimeout, lastSent_ + configuration_.keepaliveInterval);
  if (!inflight_.empty()) {
    deadline = std::min({deadline, inflight_.lowest().lastSent + rto_, lastAckProgress_ + configuration_.idleTimeout});
  }
  if (windowClosed()) deadline = std::min(deadline, lastWindowProbe_ + configuration_.windowProbeInterval);
  if (const auto probe = tailProbeDeadline()) deadline = std::min(deadline, *probe);
  // The earliest segment that the loss rule can reach is the oldest transmission it may
  // judge.
  if (latestDeliveredSendTime_ && smoothedRTT_ && !inflight_.empty()) {
    const auto* oldest = unreportedFrom_ ? oldestLossCandidate() : &inflight_.earliestSent();
    if (oldest && oldest->lastSent < *latestDeliveredSendTime_) {
      deadline = std::min(deadline, oldest->lastSent + lossDelay());
    }
  }
  if (hasNewDataToSend() &&
      std::min(congestionWindow_, static_cast<double>(peerWindow_)) > static_cast<double>(inflight_.size()) &&
      pacingTokens_ < kTokenThreshold) {
    const double base = lastPacingUpdate_.value_or(lastSent_);
    double due = base + (1 - pacingTokens_) / pacingRate();
    // On a clock that reads large values the missing fraction of a token can vanish in
    // rounding; one step later is the earliest time at which a refill can add anything.
    if (!(due > base)) due = std::nextafter(base, std::numeric_limits<double>::infinity());
    deadline = std::min(deadline, due);
  }
  return deadline;
}

}  // namespace tunnel

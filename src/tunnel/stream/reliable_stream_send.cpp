// The sending half: the paced sending step, acknowledgement processing, the round-trip
// estimate and the loss rule.

#include <algorithm>
#include <cmath>
#include <limits>

#include "tunnel/stream/reliable_stream.h"

namespace tunnel {

bool ReliableStream::hasNewDataToSend() const { return !pending_.empty() || (finQueued_ && !finSent_); }

bool ReliableStream::windowClosed() const { return peerWindow_ == 0 && hasNewDataToSend(); }

void ReliableStream::sendNewSegments(double now) {
  if (closure_) return;
  refillPacing(now);
  while (hasNewDataToSend()) {
    if (std::min(congestionWindow_, static_cast<double>(peerWindow_)) <= static_cast<double>(inflight_.size())) return;
    if (pacingTokens_ < kTokenThreshold) return;
    // Numbers are compared without wrap-around, so a stream ends before its last one.
    if (nextSeq_ == std::numeric_limits<std::uint32_t>::max()) {
      reset();
      return;
    }
    pacingTokens_ -= 1;
    if (inflight_.empty()) lastAckProgress_ = now;
    const bool isFin = pending_.empty();
    const auto seq = nextSeq_++;
    auto& entry = inflight_.add(seq, isFin, now);
    if (isFin) {
      finSent_ = true;
    } else {
      pending_.drop(pending_.copyFront(static_cast<std::size_t>(configuration_.segmentSize), entry.payload));
    }
    emit(seq, entry);
  }
}

void ReliableStream::emit(std::uint32_t seq, const InflightTable::Entry& entry) {
  outbox_.push_back(entry.isFin ? Segment::fin(seq) : Segment::data(seq, entry.payload));
  lastSent_ = entry.lastSent;
}

double ReliableStream::pacingRate() const {
  const double estimate = smoothedRTT_ ? std::max(*smoothedRTT_, 0.005) : 0.1;
  return congestionWindow_ / estimate * 1.25;
}

void ReliableStream::refillPacing(double now) {
  if (lastPacingUpdate_) {
    const double cap = std::max(congestionWindow_ * 0.25, 4.0);
    pacingTokens_ = std::min(pacingTokens_ + (now - *lastPacingUpdate_) * pacingRate(), cap);
  }
  lastPacingUpdate_ = now;
}

void ReliableStream::receiveAck(platform::ByteView segment, double now) {
  const auto ack = Segment::AckView::parse(segment);
  if (!ack) return;
  if (ack->freeWindow() != 0 && peerWindow_ == 0) lastWindowProbe_ = now;
  peerWindow_ = ack->freeWindow();

  std::size_t counted = 0;
  // The round-trip sample comes from the most recently sent of the segments this ACK
  // acknowledges: the one whose arrival made the peer send it. The others may have waited
  // at the peer for seconds, held above a full list of ranges until a resent segment
  // filled the hole below them; as samples they would push the loss delay and the time-out
  // out so far that every further loss waits for a time-out. When that newest segment was
  // resent, which of its copies arrived is unknown, so the ACK gives no sample.
  std::optional<double> newestSent;
  bool newestResent = false;
  auto acknowledge = [&](std::uint32_t, const InflightTable::Entry& entry) {
    ++counted;
    if (!newestSent || entry.lastSent > *newestSent) {
      newestSent = entry.lastSent;
      newestResent = entry.retransmitted;
    } else if (entry.lastSent == *newestSent) {
      newestResent = newestResent || entry.retransmitted;
    }
    latestDeliveredSendTime_ = std::max(latestDeliveredSendTime_.value_or(entry.lastSent), entry.lastSent);
  };
  inflight_.removeRange(0, ack->cumulative(), acknowledge);
  for (std::size_t i = 0; i < ack->rangeCount() && !inflight_.empty(); ++i) {
    const auto range = ack->range(i);
    inflight_.removeRange(range.start, range.end, acknowledge);
  }
  if (newestSent && !newestResent && now >= *newestSent) sampleRTT(now - *newestSent);
  // A peer with more holes than ranges reports only the lowest ones. Without this, the
  // first resent segment that gets through would make everything it holds above them look
  // lost: hundreds of needless resends and a second halving after a burst of drops.
  unreportedFrom_.reset();
  if (ack->rangeCount() >= Segment::kMaximumAckRanges) {
    std::uint32_t highest = 0;
    for (std::size_t i = 0; i < ack->rangeCount(); ++i) highest = std::max(highest, ack->range(i).end);
    unreportedFrom_ = highest;
  }

  if (recoveryPoint_) {
    if (ack->cumulative() < *recoveryPoint_) {
      if (counted > 0) {
        lastAckProgress_ = now;
        tailProbeSent_ = false;
        recomputeRTO();
      }
      detectLosses(now);
      return;
    }
    recoveryPoint_.reset();
  }
  if (counted > 0) {
    lastAckProgress_ = now;
    tailProbeSent_ = false;
    for (std::size_t i = 0; i < counted && congestionWindow_ < configuration_.maximumWindow; ++i) {
      congestionWindow_ += congestionWindow_ < slowStartThreshold_ ? 1.0 : 1.0 / congestionWindow_;
    }
    congestionWindow_ = std::min(congestionWindow_, configuration_.maximumWindow);
    recomputeRTO();
  }
  detectLosses(now);
}

void ReliableStream::sampleRTT(double sample) {
  if (!smoothedRTT_) {
    smoothedRTT_ = sample;
    rttVariance_ = sample * 0.5;
    return;
  }
  rttVariance_ = 0.75 * rttVariance_ + 0.25 * std::abs(*smoothedRTT_ - sample);
  smoothedRTT_ = 0.875 * *smoothedRTT_ + 0.125 * sample;
}

void ReliableStream::recomputeRTO() {
  if (!smoothedRTT_) {
    rto_ = configuration_.initialRTO;
    return;
  }
  rto_ = std::min(configuration_.maximumRTO,
                  std::max(configuration_.minimumRTO, *smoothedRTT_ + 4 * rttVariance_));
}

double ReliableStream::lossDelay() const { return *smoothedRTT_ + std::max(0.002, *smoothedRTT_ * 0.25); }

// Both conditions of the loss rule get easier as a segment's latest transmission gets
// older, so the lost segments are a prefix of the send-time order.
void ReliableStream::detectLosses(double now) {
  if (!latestDeliveredSendTime_ || !smoothedRTT_) return;
  const double delivered = *latestDeliveredSendTime_;
  const double delay = lossDelay();
  lostScratch_.clear();
  inflight_.forEachBySendTime([&](std::uint32_t seq, const InflightTable::Entry& entry) {
    if (!(entry.lastSent < delivered) || now < entry.lastSent + delay) return false;
    if (!mayBeUnreported(seq)) lostScratch_.push_back(seq);
    return true;
  });
  if (lostScratch_.empty()) return;
  std::sort(lostScratch_.begin(), lostScratch_.end());
  if (!recoveryPoint_) {
    congestionWindow_ = slowStartThreshold_ = std::max(2.0, congestionWindow_ * 0.5);
    recoveryPoint_ = nextSeq_;
  }
  for (const auto seq : lostScratch_) retransmit(seq, now);
}

const InflightTable::Entry* ReliableStream::oldestLossCandidate() const {
  const InflightTable::Entry* oldest = nullptr;
  inflight_.forEachBySendTime([&](std::uint32_t seq, const InflightTable::Entry& entry) {
    if (mayBeUnreported(seq)) return true;
    oldest = &entry;
    return false;
  });
  return oldest;
}

std::optional<double> ReliableStream::tailProbeDeadline() const {
  if (tailProbeSent_ || !smoothedRTT_ || inflight_.empty()) return std::nullopt;
  return std::max(inflight_.latestSent().lastSent, lastAckProgress_) + std::max(0.01, 2 * *smoothedRTT_);
}

void ReliableStream::retransmit(std::uint32_t seq, double now) {
  if (const auto* entry = inflight_.markResent(seq, now)) emit(seq, *entry);
}

}  // namespace tunnel

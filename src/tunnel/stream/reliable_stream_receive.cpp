// The receiving half: segment intake, the reorder buffer, delivery, reading and the
// acknowledgements with their selective ranges.

#include <algorithm>
#include <limits>

#include "platform/little_endian.h"
#include "tunnel/stream/reliable_stream.h"

namespace tunnel {

void ReliableStream::receive(platform::ByteView segment, double now) {
  if (closure_) return;
  const auto type = Segment::typeOf(segment);
  if (!type) return;
  lastReceived_ = now;
  switch (*type) {
    case SegmentType::ack:
      receiveAck(segment, now);
      sendNewSegments(now);
      return;
    case SegmentType::ping:
      queueAck();
      sendNewSegments(now);
      return;
    case SegmentType::reset:
      closure_ = Closure::reset;
      inflight_.clear();
      pending_.clear();
      return;
    case SegmentType::data:
    case SegmentType::fin: {
      const auto seq = Wire::u32(segment, 1);
      if (!seq) return;
      const bool isFin = *type == SegmentType::fin;
      receiveData(*seq, isFin ? platform::ByteView{} : segment.subspan(Segment::kSeqHeader), isFin);
      queueAck();
      sendNewSegments(now);
      return;
    }
  }
}

void ReliableStream::receiveData(std::uint32_t seq, platform::ByteView payload, bool isFin) {
  if (seq < receiveNext_) return;
  // Nothing follows a delivered end of stream; the last number is never used, so that
  // receiveNext cannot wrap around to numbers already delivered.
  if (peerFinished_ || seq == std::numeric_limits<std::uint32_t>::max()) return;
  const std::int64_t buffered = static_cast<std::int64_t>(readable_.size()) / configuration_.segmentSize;
  // The segment at receiveNext is taken even with the buffer full, so that a resent segment
  // still lands while the reader is slow. A peer that keeps sending past the window would
  // grow the buffer without end, so twice the window is the hard ceiling; a sender that
  // respects the advertised window never gets near it.
  if (buffered >= 2 * configuration_.receiveWindow) return;
  const std::int64_t limit = std::max<std::int64_t>(1, configuration_.receiveWindow - buffered);
  if (static_cast<std::int64_t>(seq - receiveNext_) >= limit) return;

  if (isFin) {
    finSeq_ = seq;
    deliver();
    return;
  }
  const auto held = outOfOrder_.find(seq);
  if (held != outOfOrder_.end()) {
    held->second.assign(payload.begin(), payload.end());
    return;
  }
  ++dataSegmentsReceived_;
  if (seq == receiveNext_) {
    if (outOfOrder_.empty()) {
      readable_.append(payload);
      ++receiveNext_;
      deliver();
      return;
    }
    ++gapsFilled_;
  }
  outOfOrder_.emplace(seq, platform::Bytes(payload.begin(), payload.end()));
  // Keep the runs of consecutive numbers up to date: merge with the run ending at seq
  // and with the one starting at seq + 1.
  auto next = outOfOrderRuns_.lower_bound(seq);
  const bool joinsNext = next != outOfOrderRuns_.end() && next->first == seq + 1;
  if (next != outOfOrderRuns_.begin() && std::prev(next)->second == seq) {
    auto previous = std::prev(next);
    previous->second = joinsNext ? next->second : seq + 1;
    if (joinsNext) outOfOrderRuns_.erase(next);
  } else if (joinsNext) {
    const auto end = next->second;
    outOfOrderRuns_.emplace_hint(outOfOrderRuns_.erase(next), seq, end);
  } else {
    outOfOrderRuns_.emplace_hint(next, seq, seq + 1);
  }
  deliver();
}

void ReliableStream::deliver() {
  for (;;) {
    if (!outOfOrderRuns_.empty() && outOfOrderRuns_.begin()->first == receiveNext_) {
      const auto end = outOfOrderRuns_.begin()->second;
      outOfOrderRuns_.erase(outOfOrderRuns_.begin());
      for (; receiveNext_ != end; ++receiveNext_) {
        auto node = outOfOrder_.extract(receiveNext_);
        readable_.append(node.mapped());
      }
    } else if (finSeq_ && *finSeq_ == receiveNext_) {
      peerFinished_ = true;
      ++receiveNext_;
      outOfOrder_.clear();
      outOfOrderRuns_.clear();
      return;
    } else {
      return;
    }
  }
}

std::int64_t ReliableStream::currentWindow() const {
  const std::int64_t buffered = static_cast<std::int64_t>(readable_.size()) / configuration_.segmentSize;
  return std::max<std::int64_t>(
      0, configuration_.receiveWindow - static_cast<std::int64_t>(outOfOrder_.size()) - buffered);
}

void ReliableStream::queueAck() {
  advertisedWindow_ = currentWindow();
  const auto ranges = sackRanges(Segment::kMaximumAckRanges);
  const auto window = static_cast<std::uint32_t>(
      std::min<std::int64_t>(advertisedWindow_, std::numeric_limits<std::uint32_t>::max()));
  outbox_.push_back(Segment::ack(receiveNext_, window, ranges));
}

std::vector<Segment::Range> ReliableStream::sackRanges(std::size_t limit) const {
  std::vector<Segment::Range> ranges;
  // Adds [start, end), extending the last range when it touches it; false once full.
  auto add = [&](std::uint32_t start, std::uint32_t end) {
    if (!ranges.empty() && ranges.back().end == start) {
      ranges.back().end = end;
      return true;
    }
    if (ranges.size() >= limit) return false;
    ranges.push_back({start, end});
    return true;
  };
  // A FIN received ahead of missing data is reported like one more held number.
  bool finPending = finSeq_ && receiveNext_ < *finSeq_;
  const std::uint32_t fin = finSeq_.value_or(0);
  for (const auto& [start, end] : outOfOrderRuns_) {
    if (finPending && fin < start) {
      if (!add(fin, fin + 1)) return ranges;
      finPending = false;
    } else if (finPending && fin < end) {
      finPending = false;
    }
    if (!add(start, end)) return ranges;
  }
  if (finPending) add(fin, fin + 1);
  return ranges;
}

std::optional<platform::Bytes> ReliableStream::read(std::size_t maximum, double /*now*/) {
  if (!readable_.empty()) {
    auto bytes = readable_.take(std::max<std::size_t>(maximum, 1));
    // A window update, once the reader has made room again after a small advertisement.
    if (!closure_ && advertisedWindow_ < configuration_.receiveWindow / 4 &&
        currentWindow() > configuration_.receiveWindow / 2) {
      queueAck();
    }
    return bytes;
  }
  if (peerFinished_) return platform::Bytes{};
  if (!closure_) return std::nullopt;
  return platform::Bytes{};
}

}  // namespace tunnel

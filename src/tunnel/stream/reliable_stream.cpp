/*
 * Sets a stream's starting state and takes the owner's requests, which queue data or segments and
 * end in the outbox the owner drains.
 */
#include "tunnel/stream/reliable_stream.h"

#include <limits>
#include <utility>

namespace tunnel {

// The initial tokens let the first window leave unpaced, and the huge threshold keeps slow start
// on until a loss or time-out lowers it.
ReliableStream::ReliableStream(const Configuration& configuration, double now)
    : configuration_(configuration),
      congestionWindow_(configuration.initialWindow),
      slowStartThreshold_(std::numeric_limits<double>::max()),
      rto_(configuration.initialRTO),
      pacingTokens_(configuration.initialWindow),
      advertisedWindow_(configuration.receiveWindow),
      lastReceived_(now),
      lastSent_(now),
      lastWindowProbe_(now),
      lastAckProgress_(now) {}

void ReliableStream::write(platform::ByteView bytes, double now) {
  if (closure_ || finQueued_ || bytes.empty()) return;
  pending_.append(bytes);
  sendNewSegments(now);
}

void ReliableStream::finish(double now) {
  if (closure_ || finQueued_) return;
  // The FIN gets its number only once pending_ is drained, so it follows all written data.
  finQueued_ = true;
  sendNewSegments(now);
}

void ReliableStream::ping() {
  if (closure_) return;
  outbox_.push_back(Segment::ping());
}

void ReliableStream::reset() {
  if (closure_) return;
  outbox_.push_back(Segment::reset());
  closure_ = Closure::reset;
}

std::vector<platform::Bytes> ReliableStream::takeOutbox() {
  std::vector<platform::Bytes> out;
  out.swap(outbox_);
  return out;
}

}  // namespace tunnel

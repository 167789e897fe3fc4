#pragma once

// A discrete-event network simulator for the reliable stream: two streams joined by a
// link with one-way delay, rate, a tail-drop queue, random loss, reordering, duplication
// and blackouts, in simulated time with a seeded generator. The same scenario always gives
// the same outcome, and a 50 MB transfer over a 40 ms path runs in a fraction of a second.
//
// The owner side does what the tunnel endpoint does for a session: it sends each outbox
// segment as one datagram, arms one timer at nextDeadline() and calls tick() when it fires.
// The sending application keeps the send buffer filled and then finishes the stream; the
// receiving one reads everything it can after each event and hashes it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/stream/reliable_stream.h"

namespace sim {

// A small seeded generator (splitmix64): the same numbers on every platform and build.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double probability) { return probability > 0 && uniform() < probability; }

 private:
  std::uint64_t state_;
};

// One direction of the path.
struct LinkConfig {
  double delay = 0.02;           // one-way propagation delay, seconds
  double rateBitsPerSecond = 0;  // 0: no rate limit
  std::size_t queuePackets = 0;  // datagrams waiting for the wire; 0: unlimited
  double loss = 0;               // probability that a datagram is dropped
  double reorder = 0;            // probability that a datagram is held back by reorderDelay
  double reorderDelay = 0.005;
  double duplicate = 0;          // probability that a datagram arrives twice
  // Bytes that a datagram takes on the wire beyond its segment: the 29 bytes of the data
  // datagram's header and tag plus 28 of IPv4 and UDP.
  std::size_t overhead = 57;
  // [from, to) intervals in which every datagram sent is lost.
  std::vector<std::pair<double, double>> blackouts;
};

struct Scenario {
  std::uint64_t seed = 1;
  std::size_t bytes = 1 << 20;
  LinkConfig forward;   // sender to receiver
  LinkConfig backward;  // receiver to sender
  tunnel::ReliableStream::Configuration stream = tunnel::ReliableStream::endpointConfiguration();
  std::size_t writeChunk = 64 * 1024;
  // [from, to) intervals in which the receiving application does not read.
  std::vector<std::pair<double, double>> readerStalls;
  double timeLimit = 3600;  // simulated seconds before the run counts as stuck
  // Retransmissions by the sender that are counted separately, by time sent.
  std::pair<double, double> countWindow{0, 0};
};

struct Outcome {
  bool delivered = false;      // the end of stream was read and everything acknowledged
  bool intact = false;         // what was read equals what was written (length and SHA-256)
  bool senderTimedOut = false;
  bool receiverTimedOut = false;
  bool stuck = false;          // the time limit passed with both streams still open
  double endTime = 0;          // simulated time at the end of the run
  double deliveredTime = 0;    // when the receiver read the end of stream
  std::size_t bytesRead = 0;
  // tick() calls after which nextDeadline() was not later than the time of the call.
  std::size_t busyLoops = 0;
  // Time-outs that came later than 20 s of silence allowed (should never happen).
  std::size_t lateTimeouts = 0;
  std::uint64_t dataSegmentsSent = 0;
  std::uint64_t retransmissions = 0;
  std::uint64_t retransmissionsInWindow = 0;
  std::uint64_t largestRetransmissionBurst = 0;  // resent by the sender in one call
  std::uint64_t datagramsDropped = 0;
  std::uint64_t events = 0;
  std::size_t maxInflight = 0;
  std::size_t maxOutOfOrder = 0;
  double finalCongestionWindow = 0;
  double largestSmoothedRTT = 0;  // the sender's highest round-trip estimate during the run
  std::string failure;  // empty when every property held

  double goodputBitsPerSecond() const {
    return deliveredTime > 0 ? static_cast<double>(bytesRead) * 8 / deliveredTime : 0;
  }
};

Outcome runTransfer(const Scenario& scenario);

// The checks every transfer must pass; empty when it passed, else what failed.
std::string checkOutcome(const Outcome& outcome, bool mustDeliver);

}  // namespace sim

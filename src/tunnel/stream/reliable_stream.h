#pragma once

// The reliable, ordered, flow- and congestion-controlled byte stream of one tunnel session.
// It is a pure state machine: the owner passes the time (seconds on its uptime clock) into
// every call, sends the segments left in outbox() after each call, and calls tick() again
// at nextDeadline(). Nothing here reads a clock, touches a socket or throws.
//
// Costs per call stay independent of what the peer claims: an acknowledgement is walked
// through the entries in flight, never number by number, and the timers read the lowest
// sequence number and the oldest transmission from the in-flight table in O(1); only while
// the peer's ranges run out does the loss deadline walk past the segments above them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/bytes.h"
#include "tunnel/stream/byte_queue.h"
#include "tunnel/stream/inflight_table.h"
#include "tunnel/stream/segment.h"

namespace tunnel {

class ReliableStream {
 public:
  // Times in seconds. The defaults are what both roles of a tunnel session use.
  struct Configuration {
    std::int64_t segmentSize = 1176;  // bytes of payload in one DATA segment
    double initialWindow = 16;        // segments
    double maximumWindow = 1024;      // segments
    std::int64_t receiveWindow = 4096;  // segments
    double initialRTO = 1.0;
    double minimumRTO = 0.2;
    double maximumRTO = 4.0;
    double keepaliveInterval = 5.0;
    double windowProbeInterval = 1.0;
    double idleTimeout = 20.0;
    std::int64_t sendBufferLimit = 2'097'152;  // bytes waiting unsent before the owner holds writers back
  };

  static constexpr Configuration endpointConfiguration() { return {}; }

  enum class Closure { reset, timedOut };

  ReliableStream(const Configuration& configuration, double now);

  // Takes one segment: the plaintext of one data datagram.
  void receive(platform::ByteView segment, double now);
  // Up to `maximum` (at least 1) delivered bytes. No value: nothing to read yet. Empty: the
  // peer's end of stream, or a closed stream when closure() is set.
  std::optional<platform::Bytes> read(std::size_t maximum, double now);
  void write(platform::ByteView bytes, double now);
  void finish(double now);
  void ping();
  void reset();

  void tick(double now);
  // When tick() next has work to do; none once closed.
  std::optional<double> nextDeadline() const;

  // Segments to send, in order. The owner takes them all after every call.
  std::vector<platform::Bytes>& outbox() { return outbox_; }
  std::vector<platform::Bytes> takeOutbox();

  const Configuration& configuration() const { return configuration_; }
  std::optional<Closure> closure() const { return closure_; }
  std::size_t pendingBytes() const { return pending_.size(); }
  bool finQueued() const { return finQueued_; }
  bool finSent() const { return finSent_; }
  bool peerFinished() const { return peerFinished_; }
  std::optional<double> smoothedRTT() const { return smoothedRTT_; }
  std::int64_t dataSegmentsReceived() const { return dataSegmentsReceived_; }
  std::int64_t gapsFilled() const { return gapsFilled_; }

  // The rest of the state, for statistics and tests.
  std::uint32_t nextSeq() const { return nextSeq_; }
  std::size_t inflightCount() const { return inflight_.size(); }
  std::int64_t peerWindow() const { return peerWindow_; }
  double congestionWindow() const { return congestionWindow_; }
  double slowStartThreshold() const { return slowStartThreshold_; }
  std::optional<std::uint32_t> recoveryPoint() const { return recoveryPoint_; }
  std::optional<double> latestDeliveredSendTime() const { return latestDeliveredSendTime_; }
  std::optional<std::uint32_t> unreportedFrom() const { return unreportedFrom_; }
  double rttVariance() const { return rttVariance_; }
  double rto() const { return rto_; }
  double pacingTokens() const { return pacingTokens_; }
  std::uint32_t receiveNext() const { return receiveNext_; }
  std::size_t outOfOrderCount() const { return outOfOrder_.size(); }
  std::size_t readableBytes() const { return readable_.size(); }
  std::int64_t advertisedWindow() const { return advertisedWindow_; }
  std::int64_t currentWindow() const;
  double lastReceived() const { return lastReceived_; }
  double lastSent() const { return lastSent_; }
  double lastWindowProbe() const { return lastWindowProbe_; }
  double lastAckProgress() const { return lastAckProgress_; }
  bool tailProbeSent() const { return tailProbeSent_; }
  std::vector<Segment::Range> sackRanges(std::size_t limit) const;

 private:
  // A whole token for pacing, short of 1 by what the floating-point refill leaves off.
  static constexpr double kTokenThreshold = 0.999999;

  // Receiving.
  void receiveData(std::uint32_t seq, platform::ByteView payload, bool isFin);
  void deliver();
  void queueAck();

  // Sending.
  bool hasNewDataToSend() const;
  bool windowClosed() const;
  void sendNewSegments(double now);
  void emit(std::uint32_t seq, const InflightTable::Entry& entry);
  void refillPacing(double now);
  double pacingRate() const;
  void receiveAck(platform::ByteView segment, double now);
  void sampleRTT(double sample);
  void recomputeRTO();
  double lossDelay() const;
  void detectLosses(double now);
  bool mayBeUnreported(std::uint32_t seq) const { return unreportedFrom_ && seq >= *unreportedFrom_; }
  const InflightTable::Entry* oldestLossCandidate() const;
  std::optional<double> tailProbeDeadline() const;
  void retransmit(std::uint32_t seq, double now);

  Configuration configuration_;

  ByteQueue pending_;
  bool finQueued_ = false;
  bool finSent_ = false;
  std::uint32_t nextSeq_ = 0;
  InflightTable inflight_;
  std::int64_t peerWindow_ = 64;
  double congestionWindow_;
  double slowStartThreshold_;
  std::optional<std::uint32_t> recoveryPoint_;
  std::optional<double> latestDeliveredSendTime_;
  // Set while the latest acknowledgement used every range it may carry: the peer may hold
  // segments from this number on without saying so, so the loss rule leaves them alone.
  std::optional<std::uint32_t> unreportedFrom_;
  std::optional<double> smoothedRTT_;
  double rttVariance_ = 0;
  double rto_;
  double pacingTokens_;
  std::optional<double> lastPacingUpdate_;

  std::uint32_t receiveNext_ = 0;
  std::map<std::uint32_t, platform::Bytes> outOfOrder_;
  // The numbers held in outOfOrder_ as runs of consecutive numbers, start -> end.
  std::map<std::uint32_t, std::uint32_t> outOfOrderRuns_;
  std::optional<std::uint32_t> finSeq_;
  ByteQueue readable_;
  std::int64_t advertisedWindow_;
  bool peerFinished_ = false;

  double lastReceived_;
  double lastSent_;
  double lastWindowProbe_;
  double lastAckProgress_;
  bool tailProbeSent_ = false;
  std::int64_t dataSegmentsReceived_ = 0;
  std::int64_t gapsFilled_ = 0;
  std::optional<Closure> closure_;
  std::vector<platform::Bytes> outbox_;
  std::vector<std::uint32_t> lostScratch_;
};

}  // namespace tunnel

#include <gtest/gtest.h>

#include <limits>

#include "stream_segments.h"

namespace {

using namespace stream_testing;

Bytes bytes(std::size_t segments) { return Bytes(segments * 1176, 0x33); }

// A stream with a first round-trip sample of exactly 0.05 s: segment 0 sent at 0 and
// acknowledged at 0.05.
ReliableStream measuredStream() {
  ReliableStream stream(kConfig, 0);
  stream.write(bytes(1), 0);
  stream.receive(ackSegment(1, 1000), 0.05);
  drain(stream);
  return stream;
}

// Calls tick() at every deadline up to `until`, feeding `at(t)` segments given by the test.
template <typename Peer>
void runUntil(ReliableStream& stream, double from, double until, Peer&& peer) {
  double now = from;
  while (!stream.closure()) {
    const auto deadline = stream.nextDeadline();
    const double next = std::min(deadline.value_or(until), peer.next());
    if (next > until) return;
    ASSERT_GE(next, now);
    now = next;
    if (peer.next() <= now) {
      stream.receive(peer.take(), now);
    } else {
      stream.tick(now);
    }
    drain(stream);
  }
}

struct Silent {
  double next() const { return std::numeric_limits<double>::infinity(); }
  Bytes take() { return {}; }
};

TEST(ReliableStreamSend, FirstStepSendsTheInitialWindow) {
  ReliableStream stream(kConfig, 0);
  stream.write(Bytes(100000, 1), 0);
  const auto sent = drain(stream);
  EXPECT_EQ(numbers(sent), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  for (const auto& s : sent) EXPECT_EQ(s.payload.size(), 1176u);
  EXPECT_EQ(stream.pendingBytes(), 100000u - 16 * 1176);
  EXPECT_EQ(stream.pacingTokens(), 0);
  EXPECT_EQ(stream.nextDeadline(), 1.0) << "the window is full, so only the retransmission time-out is due";
}

TEST(ReliableStreamSend, PacingRateAndBurstCap) {
  ReliableStream stream(kConfig, 0);
  stream.write(Bytes(1 << 20, 1), 0);
  drain(stream);
  // Everything acknowledged after 0.1 s: the window doubles to 32 and tokens accrue at
  // 1.25 x 32 / 0.1 = 400 per second, but at most 8 at a time.
  stream.receive(ackSegment(16, 4096), 0.1);
  EXPECT_EQ(stream.congestionWindow(), 32);
  EXPECT_EQ(numbers(drain(stream)).size(), 8u);
  EXPECT_DOUBLE_EQ(*stream.nextDeadline(), 0.1 + 1.0 / 400);
  stream.tick(0.1 + 1.0 / 400);
  EXPECT_EQ(numbers(drain(stream)), (std::vector<std::uint32_t>{24}));
  stream.tick(0.1 + 3.5 / 400);
  EXPECT_EQ(numbers(drain(stream)).size(), 2u);
  EXPECT_NEAR(stream.pacingTokens(), 0.5, 1e-9);
  stream.tick(0.2);
  EXPECT_EQ(numbers(drain(stream)).size(), 8u) << "at most a quarter of the window at once";
}

TEST(ReliableStreamSend, ZeroWindowProbesOncePerSecond) {
  ReliableStream stream(kConfig, 0);
  stream.write(Bytes(100000, 1), 0);
  drain(stream);
  stream.receive(ackSegment(16, 0), 0.1);
  EXPECT_TRUE(numbers(drain(stream)).empty());
  EXPECT_EQ(stream.nextDeadline(), 1.0);
  for (const double t : {1.0, 2.0, 3.0}) {
    EXPECT_EQ(stream.nextDeadline(), t);
    stream.tick(t);
    const auto sent = drain(stream);
    ASSERT_EQ(sent.size(), 1u) << t;
    EXPECT_EQ(sent[0].type, SegmentType::ping);
  }
  stream.receive(ackSegment(16, 100), 3.5);
  EXPECT_FALSE(numbers(drain(stream)).empty()) << "sending resumes with the ACK that opens the window";
  EXPECT_EQ(stream.lastWindowProbe(), 3.5);
}

TEST(ReliableStreamSend, LossIsDeclaredBySendTime) {
  // Segment 1 at 1.0 and segment 2 at 1.01; segment 2's acknowledgement arrives at 1.06.
  ReliableStream stream = measuredStream();
  stream.write(bytes(1), 1.0);
  stream.write(bytes(1), 1.01);
  drain(stream);
  stream.receive(ackSegment(1, 1000, {{2, 3}}), 1.06);
  EXPECT_TRUE(numbers(drain(stream)).empty());
  EXPECT_NEAR(*stream.nextDeadline(), 1.0625, 1e-9);
  stream.tick(1.0624);
  EXPECT_TRUE(numbers(drain(stream)).empty());
  stream.tick(*stream.nextDeadline());
  EXPECT_EQ(numbers(drain(stream)), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(stream.recoveryPoint(), 3u);
  EXPECT_EQ(stream.congestionWindow(), 9) << "18 halved";
  EXPECT_EQ(stream.slowStartThreshold(), 9);
}

TEST(ReliableStreamSend, SegmentsAboveAFullListOfRangesAreNotDeclaredLost) {
  auto config = kConfig;
  config.initialWindow = 64;
  ReliableStream stream(config, 0);
  for (int i = 0; i < 48; ++i) stream.write(bytes(1), i * 0.001);  // segment i at i ms
  ASSERT_EQ(numbers(drain(stream)).size(), 48u);
  const auto odd = [](std::uint32_t from, std::uint32_t to) {
    std::vector<Range> ranges;
    for (auto seq = from; seq < to; seq += 2) ranges.push_back({seq, seq + 1});
    return ranges;
  };
  const auto even = [](std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> seqs;
    for (auto seq = from; seq < to; seq += 2) seqs.push_back(seq);
    return seqs;
  };
  // Every even number dropped: the peer's runs fill all 16 ranges, the last ending at 32.
  stream.receive(ackSegment(0, 4096, odd(1, 32)), 0.06);
  EXPECT_EQ(stream.unreportedFrom(), 32u);
  stream.tick(0.12);
  EXPECT_EQ(numbers(drain(stream)), even(0, 31));
  // The resent 0 arrives and the ranges move up by one. It was sent after everything
  // else, but the peer may hold any number from 34 on: only 32 is missing for sure.
  stream.receive(ackSegment(2, 4096, odd(3, 34)), 0.17);
  EXPECT_EQ(numbers(drain(stream)), (std::vector<std::uint32_t>{32}));
  // Once the ranges no longer fill the list, they tell the whole story again.
  stream.receive(ackSegment(34, 4096, odd(35, 48)), 0.2);
  EXPECT_FALSE(stream.unreportedFrom());
  EXPECT_EQ(numbers(drain(stream)), even(34, 47));
}

TEST(ReliableStreamSend, WithoutALaterAcknowledgementTheTailProbeResends) {
  ReliableStream stream = measuredStream();
  stream.write(bytes(1), 1.0);
  drain(stream);
  EXPECT_NEAR(*stream.nextDeadline(), 1.1, 1e-9);
  stream.tick(1.0625);
  EXPECT_TRUE(numbers(drain(stream)).empty());
  stream.tick(*stream.nextDeadline());
  EXPECT_EQ(numbers(drain(stream)), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(stream.tailProbeSent());
  EXPECT_FALSE(stream.recoveryPoint().has_value()) << "a tail probe does not shrink the window";
  EXPECT_NEAR(*stream.nextDeadline(), 1.1 + 0.2, 1e-9) << "then only the retransmission time-out";
}

TEST(ReliableStreamSend, OneHalvingPerRecovery) {
  ReliableStream stream = measuredStream();
  for (const double t : {1.0, 1.005, 1.01, 1.015}) stream.write(bytes(1), t);
  drain(stream);
  stream.receive(ackSegment(1, 1000, {{2, 3}}), 1.055);
  stream.tick(*stream.nextDeadline());
  EXPECT_EQ(numbers(drain(stream)), (std::vector<std::uint32_t>{1}));
  const double halved = stream.congestionWindow();
  stream.receive(ackSegment(1, 1000, {{2, 3}, {4, 5}}), 1.065);
  EXPECT_NEAR(*stream.nextDeadline(), 1.0725, 1e-9) << "10 ms after the first loss";
  stream.tick(*stream.nextDeadline());
  EXPECT_EQ(numbers(drain(stream)), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(stream.congestionWindow(), halved);
  // Recovery ends with the ACK that reaches the recovery point, which grows the window.
  stream.receive(ackSegment(5, 1000), 1.2);
  EXPECT_FALSE(stream.recoveryPoint().has_value());
  EXPECT_GT(stream.congestionWindow(), halved);
}

TEST(ReliableStreamSend, RetransmissionTimeOut) {
  ReliableStream stream(kConfig, 0);
  stream.write(bytes(10), 0);
  EXPECT_EQ(numbers(drain(stream)).size(), 10u);
  const double expectedRto[] = {2.0, 4.0, 4.0};
  double at = 1.0;
  for (const double rto : expectedRto) {
    EXPECT_EQ(stream.nextDeadline(), at);
    stream.tick(at);
    EXPECT_EQ(numbers(drain(stream)), (std::vector<std::uint32_t>{0})) << "only the lowest";
    EXPECT_EQ(stream.slowStartThreshold(), 5);
    EXPECT_EQ(stream.congestionWindow(), 2);
    EXPECT_EQ(stream.recoveryPoint(), 10u);
    EXPECT_EQ(stream.rto(), rto);
    at += rto;
  }
  // The acknowledgement of new data ends the back-off.
  stream.receive(ackSegment(1, 1000), 7.1);
  EXPECT_EQ(stream.rto(), 1.0) << "no sample from a retransmitted segment, so still the initial value";
}

TEST(ReliableStreamSend, RoundTripSamples) {
  {
    ReliableStream stream(kConfig, 0);
    stream.write(bytes(1), 0);
    stream.tick(1.0);
    stream.receive(ackSegment(1, 100), 1.05);
    EXPECT_FALSE(stream.smoothedRTT().has_value()) << "a retransmitted segment gives no sample";
    EXPECT_EQ(stream.latestDeliveredSendTime(), 1.0);
  }
  {
    ReliableStream stream(kConfig, 2);
    stream.write(bytes(1), 2);
    stream.receive(ackSegment(1, 100), 1.9);
    EXPECT_FALSE(stream.smoothedRTT().has_value()) << "a negative sample is ignored";
    EXPECT_EQ(stream.inflightCount(), 0u);
  }
  {
    ReliableStream stream = measuredStream();
    EXPECT_EQ(stream.smoothedRTT(), 0.05);
    EXPECT_EQ(stream.rttVariance(), 0.025);
    EXPECT_EQ(stream.rto(), 0.2) << "0.05 + 4 x 0.025 is below the minimum";
    stream.write(bytes(1), 1);
    stream.receive(ackSegment(2, 100), 1.13);
    EXPECT_DOUBLE_EQ(*stream.smoothedRTT(), 0.875 * 0.05 + 0.125 * 0.13);
    EXPECT_DOUBLE_EQ(stream.rttVariance(), 0.75 * 0.025 + 0.25 * 0.08);
  }
  {
    // One ACK for two segments (the ACK for the first was lost): the sample is the newer's.
    ReliableStream stream = measuredStream();
    stream.write(bytes(1), 1.0);
    stream.write(bytes(1), 1.01);
    stream.receive(ackSegment(3, 100), 1.06);
    EXPECT_DOUBLE_EQ(*stream.smoothedRTT(), 0.05);
    EXPECT_DOUBLE_EQ(stream.rttVariance(), 0.75 * 0.025);
  }
  {
    // Segment 1 is lost; the peer holds 2 and 3 without reporting them, as it does above a
    // full list of ranges. Once the resent 1 arrives, one ACK covers all three: 2 and 3
    // waited at the peer, and their delay is not the path's.
    ReliableStream stream = measuredStream();
    for (const double t : {1.0, 1.01, 1.02}) stream.write(bytes(1), t);
    drain(stream);
    stream.tick(1.13);
    stream.tick(1.21);
    EXPECT_EQ(numbers(drain(stream)), (std::vector<std::uint32_t>{3, 1})) << "the tail probe, then the time-out";
    stream.receive(ackSegment(4, 100), 1.26);
    EXPECT_EQ(stream.smoothedRTT(), 0.05);
  }
}

TEST(ReliableStreamSend, InvertedThirdRangeEndsTheRanges) {
  ReliableStream stream(kConfig, 0);
  stream.write(bytes(6), 0);
  drain(stream);
  stream.receive(ackSegment(0, 100, {{1, 2}, {3, 4}, {6, 5}, {0, 6}}), 0.1);
  EXPECT_EQ(stream.inflightCount(), 4u);
  EXPECT_EQ(stream.latestDeliveredSendTime(), 0.0);
}

TEST(ReliableStreamSend, IdleAndNoProgressTimeOuts) {
  {
    // Data outstanding and ACKs that acknowledge nothing, once a second.
    ReliableStream stream(kConfig, 0);
    stream.write(bytes(1), 0);
    struct Useless {
      double at = 1;
      double next() const { return at; }
      Bytes take() {
        at += 1;
        return ackSegment(0, 100);
      }
    } peer;
    runUntil(stream, 0, 60, peer);
    EXPECT_EQ(stream.closure(), ReliableStream::Closure::timedOut);
    EXPECT_EQ(stream.lastAckProgress(), 0);
    EXPECT_GE(stream.lastReceived(), 19);
  }
  {
    // Nothing outstanding and a silent peer: 20 s after the last segment received.
    ReliableStream stream(kConfig, 0);
    stream.write(bytes(1), 0);
    stream.receive(ackSegment(1, 100), 3);
    drain(stream);
    runUntil(stream, 3, 22.999, Silent{});
    EXPECT_FALSE(stream.closure().has_value());
    EXPECT_EQ(stream.nextDeadline(), 23.0);
    stream.tick(23);
    EXPECT_EQ(stream.closure(), ReliableStream::Closure::timedOut);
  }
}

TEST(ReliableStreamSend, KeepaliveAfterFiveSecondsOfSilence) {
  ReliableStream stream(kConfig, 0);
  EXPECT_EQ(stream.nextDeadline(), 5.0);
  stream.tick(5);
  auto sent = drain(stream);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, SegmentType::ping);
  stream.ping();
  EXPECT_EQ(stream.lastSent(), 5) << "the owner's own PINGs do not count as sending";
  EXPECT_EQ(stream.nextDeadline(), 10.0);
}

TEST(ReliableStreamSend, FinTakesAWindowSlotAndAToken) {
  struct Case {
    std::size_t segments;
    bool finInFirstStep;
  };
  for (const auto& c : {Case{15, true}, Case{16, false}}) {
    ReliableStream stream(kConfig, 0);
    stream.write(bytes(c.segments), 0);
    stream.finish(0);
    const auto sent = drain(stream);
    EXPECT_EQ(numbers(sent).size(), c.segments);
    EXPECT_EQ(numbers(sent, SegmentType::fin).size(), c.finInFirstStep ? 1u : 0u) << c.segments;
    if (c.finInFirstStep) {
      EXPECT_EQ(numbers(sent, SegmentType::fin)[0], 15u);
      EXPECT_EQ(sent.back().type, SegmentType::fin);
    }
  }
  // A FIN still in flight is resent like any segment, here by the tail probe.
  ReliableStream stream(kConfig, 0);
  stream.write(bytes(16), 0);
  stream.finish(0);
  drain(stream);
  stream.receive(ackSegment(16, 100), 0.1);
  EXPECT_EQ(numbers(drain(stream), SegmentType::fin), (std::vector<std::uint32_t>{16}));
  stream.tick(*stream.nextDeadline());
  EXPECT_EQ(numbers(drain(stream), SegmentType::fin), (std::vector<std::uint32_t>{16}));
  stream.receive(ackSegment(17, 100), 0.5);
  EXPECT_EQ(stream.inflightCount(), 0u);
}

TEST(ReliableStreamSend, AbsurdAcknowledgementsCostOnlyWhatIsInFlight) {
  ReliableStream stream(kConfig, 0);
  stream.write(Bytes(20000 * 1176, 1), 0);
  // Grow the window to its maximum without losses, then let pacing fill it.
  double now = 0;
  while (stream.congestionWindow() < 1024) {
    drain(stream);
    now += 0.01;
    stream.receive(ackSegment(stream.nextSeq(), 100000), now);
  }
  while (stream.inflightCount() < 1024) {
    drain(stream);
    now = *stream.nextDeadline();
    stream.tick(now);
  }
  drain(stream);
  ASSERT_EQ(stream.congestionWindow(), 1024);
  ASSERT_EQ(stream.inflightCount(), 1024u);
  const auto sentBefore = stream.nextSeq();
  std::vector<Range> absurd(255, Range{0, 4294967295u});
  stream.receive(tunnel::Segment::ack(0, 100000, absurd), now + 0.1);
  EXPECT_EQ(stream.congestionWindow(), 1024);
  EXPECT_FALSE(stream.recoveryPoint().has_value());
  const auto sent = drain(stream);
  ASSERT_FALSE(numbers(sent).empty());
  EXPECT_EQ(numbers(sent).front(), sentBefore) << "only new segments follow";
  // Acknowledgements of what was never sent, and a cumulative number far ahead: everything
  // in flight counts as delivered, and what is in flight afterwards was sent in reply.
  const auto next = stream.nextSeq();
  stream.receive(ackSegment(4000000000u, 4294967295u, {{4000000000u, 4294967295u}}), now + 0.2);
  EXPECT_EQ(stream.peerWindow(), 4294967295);
  const auto more = numbers(drain(stream));
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(more.front(), next);
  EXPECT_EQ(stream.inflightCount(), more.size());
  EXPECT_LE(more.size(), 1024u) << "the congestion window still bounds what is sent";
}

}  // namespace

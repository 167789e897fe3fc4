#include <gtest/gtest.h>

#include <random>

#include "stream_segments.h"

namespace {

using namespace stream_testing;

// What a hostile peer puts in DATA segment `seq`: the same bytes whenever it sends that
// number, so whatever order, repetition or gaps it chooses, the delivered stream must be
// payload(0) payload(1) ... in order.
Bytes payload(std::uint32_t seq) {
  Bytes out(1 + (seq * 2654435761u) % 1176);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seq * 31 + i);
  return out;
}

// An authenticated peer that sends absurd segments: numbers far ahead and at the very end,
// acknowledgements of what was never sent, inverted and overlapping ranges, a window of 0
// for long stretches, FINs anywhere. The stream must not spin, must keep its tables within
// its windows and must deliver exactly the bytes of the numbers it delivered, in order.
TEST(ReliableStreamHostilePeer, NeverSpinsGrowsOrCorrupts) {
  std::size_t deliveredInAll = 0;
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    ReliableStream stream(kConfig, 0);
    stream.write(Bytes(3 << 20, 0x11), 0);
    Bytes delivered;
    double now = 0;
    bool zeroWindow = false;
    for (int step = 0; step < 6000 && !stream.closure(); ++step) {
      now += (random() % 1000) * 1e-5;
      if (const auto deadline = stream.nextDeadline(); deadline && *deadline <= now) {
        stream.tick(now);
        const auto after = stream.nextDeadline();
        ASSERT_TRUE(!after || *after > now) << "seed " << seed << " step " << step;
      }
      if (random() % 200 == 0) zeroWindow = !zeroWindow;
      const auto next = stream.receiveNext();
      switch (random() % 8) {
        case 0:
        case 1:
        case 2: {
          std::uint32_t seq = next + random() % 64;
          if (random() % 10 == 0) seq = next + random() % 8192;
          if (random() % 50 == 0) seq = 0xFFFFFFFFu - random() % 3;
          if (random() % 10 == 0 && next > 0) seq = random() % next;
          stream.receive(tunnel::Segment::data(seq, payload(seq)), now);
          break;
        }
        case 3:
          if (random() % 40 == 0) stream.receive(tunnel::Segment::fin(next + random() % 200), now);
          break;
        case 4:
          stream.receive(tunnel::Segment::ping(), now);
          break;
        default: {
          std::vector<Range> ranges;
          const auto count = random() % 20;
          for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t start = random() % 3 == 0 ? random() : stream.nextSeq() - random() % 2000;
            ranges.push_back({start, static_cast<std::uint32_t>(start + random() % 300 - 20)});
          }
          const std::uint32_t cumulative = random() % 5 == 0 ? random() : stream.nextSeq() - random() % 1500;
          const std::uint32_t window = zeroWindow ? 0 : random() % 3 == 0 ? 0xFFFFFFFFu : random() % 5000;
          stream.receive(tunnel::Segment::ack(cumulative, window, ranges), now);
          break;
        }
      }
      if (random() % 3 == 0) {
        while (auto bytes = stream.read(1 + random() % 20000, now)) {
          if (bytes->empty()) break;
          platform::append(delivered, *bytes);
        }
      }
      if (stream.pendingBytes() < (1 << 20)) stream.write(Bytes(1 << 20, 0x22), now);
      stream.outbox().clear();
      ASSERT_LE(stream.inflightCount(), 1024u);
      ASSERT_LE(stream.outOfOrderCount(), 4096u);
    }
    while (auto bytes = stream.read(1 << 20, now)) {
      if (bytes->empty()) break;
      platform::append(delivered, *bytes);
    }
    Bytes expected;
    const auto end = stream.receiveNext() - (stream.peerFinished() ? 1 : 0);
    for (std::uint32_t seq = 0; seq < end; ++seq) platform::append(expected, payload(seq));
    ASSERT_EQ(delivered.size(), expected.size()) << "seed " << seed;
    ASSERT_TRUE(delivered == expected) << "seed " << seed;
    deliveredInAll += delivered.size();
  }
  EXPECT_GT(deliveredInAll, 1000000u) << "the peer must get data through for the check to mean anything";
}

}  // namespace

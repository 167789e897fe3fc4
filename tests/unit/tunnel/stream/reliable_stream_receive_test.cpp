/*
 * Feeds segments into a ReliableStream and checks what it delivers, holds, drops and answers.
 * Segments at receiveNext go to the read buffer, later ones wait until the gap closes, and the
 * ACKs left in the outbox show the cumulative number, the held ranges and the free window. The
 * tests call drain before a step whose replies they want to see alone. Times are passed in by
 * hand, so no test waits on a real clock.
 */
#include <gtest/gtest.h>

#include "stream_segments.h"
#include "support/hex.h"

namespace {

using namespace stream_testing;
using testing_support::fromHex;

// Collects what can be read now. A read without a value means nothing is buffered yet, while an
// empty value means the end of the stream. Both must stop the loop, since the empty value comes
// back on each further read.
Bytes readAll(ReliableStream& stream) {
  Bytes out;
  while (auto bytes = stream.read(1 << 20, 0)) {
    if (bytes->empty()) break;
    platform::append(out, *bytes);
  }
  return out;
}

TEST(ReliableStreamReceive, WhatRefreshesLastReceived) {
  struct Case {
    const char* name;
    Bytes segment;
    bool refreshes;
    std::size_t acks;  // ACKs sent back
  };
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"type 0x00", {0x00, 1, 2, 3, 4}, false, 0},
      {"type 0x06", {0x06}, false, 0},
      {"3-byte DATA", {0x01, 0x00, 0x00}, true, 0},
      {"4-byte FIN", {0x03, 0x00, 0x00, 0x00}, true, 0},
      {"9-byte ACK", fromHex("02 00 00 00 00 10 00 00 00"), true, 0},
      {"PING with trailing bytes", {0x04, 9, 9}, true, 1},
      {"5-byte DATA: an empty payload", {0x01, 0, 0, 0, 0}, true, 1},
  };
  for (const auto& c : cases) {
    ReliableStream stream(kConfig, 0);
    stream.receive(c.segment, 3);
    // The stream starts at 0 and the segment arrives at 3. A known type counts as a sign of life
    // even when its body is too short to use; an empty segment or an unknown type does not.
    EXPECT_EQ(stream.lastReceived(), c.refreshes ? 3 : 0) << c.name;
    EXPECT_EQ(count(drain(stream), SegmentType::ack), c.acks) << c.name;
  }
  ReliableStream stream(kConfig, 0);
  stream.receive(Bytes{0x01, 0, 0, 0, 0}, 1);
  EXPECT_EQ(stream.receiveNext(), 1u) << "an empty DATA segment still takes its number";
  EXPECT_EQ(stream.dataSegmentsReceived(), 1);
}

TEST(ReliableStreamReceive, NothingChangesOnceClosed) {
  for (const bool byPeer : {false, true}) {
    ReliableStream stream(kConfig, 0);
    if (byPeer) {
      stream.receive(tunnel::Segment::reset(), 1);
    } else {
      stream.reset();
    }
    // Discards what closing itself may have queued, so the empty outbox below speaks for the later
    // calls alone.
    drain(stream);
    stream.receive(dataSegment(0), 2);
    stream.receive(tunnel::Segment::ping(), 2);
    stream.write(platform::view("x"), 2);
    stream.ping();
    stream.tick(30);
    // The peer's reset arrived at time 1 and still counts as received; a local reset receives
    // nothing.
    EXPECT_EQ(stream.lastReceived(), byPeer ? 1 : 0);
    EXPECT_EQ(stream.receiveNext(), 0u);
    EXPECT_TRUE(stream.outbox().empty());
    EXPECT_FALSE(stream.nextDeadline().has_value());
  }
}

TEST(ReliableStreamReceive, EverythingIsAcknowledgedAtOnce) {
  ReliableStream stream(kConfig, 0);
  stream.receive(dataSegment(0), 1);
  stream.receive(dataSegment(1), 1);
  drain(stream);
  stream.receive(dataSegment(0), 2);  // below receiveNext: dropped, still answered
  stream.receive(dataSegment(5000), 2);  // too far ahead: dropped, still answered
  stream.receive(tunnel::Segment::fin(0), 2);
  // All three answers repeat cumulative 2 without ranges, which shows that segment 5000 was not
  // held and that a FIN below receiveNext was ignored.
  const auto sent = drain(stream);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.type, SegmentType::ack);
    EXPECT_EQ(s.cumulative, 2u);
    EXPECT_TRUE(s.ranges.empty());
  }
  EXPECT_EQ(stream.dataSegmentsReceived(), 2);
  EXPECT_EQ(readAll(stream), Bytes(2 * 1176, 0x55));
}

TEST(ReliableStreamReceive, HowFarAheadIsAccepted) {
  struct Case {
    std::size_t buffered;  // bytes delivered and not read
    std::uint32_t ahead;   // distance from receiveNext
    bool accepted;
  };
  // Only whole buffered segments of 1176 bytes shrink the window of 4096: 1175 bytes still allow a
  // distance of 4095, while 1176 bytes allow 4094 at most. Distance 0 is accepted even with the
  // window used up, until 8192 x 1176 bytes are buffered.
  const Case cases[] = {
      {0, 4095, true},
      {0, 4096, false},
      {1175, 4095, true},
      {1176, 4095, false},
      {1176, 4094, true},
      {4096 * 1176, 1, false},
      {4096 * 1176, 0, true},
      {5000 * 1176, 0, true},
      // A peer that ignores the window: the buffer stops at twice the window.
      {8191 * 1176 + 1175, 0, true},
      {8192 * 1176, 0, false},
  };
  for (const auto& c : cases) {
    ReliableStream stream(kConfig, 0);
    std::uint32_t next = 0;
    // Fills the buffer in order, so each segment is delivered at once and nothing is left waiting.
    // The last one may be short, and next ends as the number expected after them.
    for (std::size_t left = c.buffered; left > 0; ++next) {
      const auto length = std::min<std::size_t>(left, 1176);
      stream.receive(dataSegment(next, length), 0);
      left -= length;
    }
    ASSERT_EQ(stream.readableBytes(), c.buffered);
    stream.receive(dataSegment(next + c.ahead), 1);
    // An accepted segment shows in one of two ways: held out of order, or, at distance 0,
    // delivered so that receiveNext moves past it.
    const bool held = stream.outOfOrderCount() == 1 || stream.receiveNext() == next + 1;
    EXPECT_EQ(held, c.accepted) << c.buffered << " buffered, " << c.ahead << " ahead";
  }
}

TEST(ReliableStreamReceive, SelectiveRangesAndTheFin) {
  ReliableStream stream(kConfig, 0);
  for (const std::uint32_t seq : {5, 6, 7, 9}) stream.receive(dataSegment(seq), 1);
  auto sent = drain(stream);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.back().cumulative, 0u);
  EXPECT_EQ(sent.back().ranges, (std::vector<Range>{{5, 8}, {9, 10}}));
  // Held segments use up window as well: four are waiting, so 4092 remain.
  EXPECT_EQ(sent.back().window, 4096u - 4);

  // The FIN takes a sequence number of its own, so it is reported as a range while numbers below
  // it are missing.
  stream.receive(tunnel::Segment::fin(12), 1);
  EXPECT_EQ(drain(stream).back().ranges, (std::vector<Range>{{5, 8}, {9, 10}, {12, 13}}));
  for (const std::uint32_t seq : {0, 1, 2, 3, 4, 8, 10}) stream.receive(dataSegment(seq), 2);
  EXPECT_FALSE(stream.peerFinished());
  // Only 11 is missing now. Everything up to 10 is covered by the cumulative number, which leaves
  // the FIN as the single range.
  EXPECT_EQ(drain(stream).back().ranges, (std::vector<Range>{{12, 13}}));
  stream.receive(dataSegment(11), 3);
  EXPECT_TRUE(stream.peerFinished());
  sent = drain(stream);
  // Segment 11 closes the gap and the FIN at 12 follows at once, so 13 is expected next. The count
  // of data segments below leaves the FIN out.
  EXPECT_EQ(sent.back().cumulative, 13u);
  EXPECT_TRUE(sent.back().ranges.empty());
  EXPECT_EQ(stream.dataSegmentsReceived(), 12);
  // 0 to 4 and 8 arrived at receiveNext while later segments waited; 10 and 11 found
  // nothing waiting.
  EXPECT_EQ(stream.gapsFilled(), 6);
  EXPECT_EQ(readAll(stream).size(), 12u * 1176);
  EXPECT_EQ(stream.read(10, 3), Bytes{});
}

TEST(ReliableStreamReceive, RangeListsAreCutAtSixteen) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> held;
    std::optional<std::uint32_t> fin;
    std::vector<Range> expected;
  };
  std::vector<std::uint32_t> seventeen;
  std::vector<Range> lowestSixteen;
  for (std::uint32_t i = 1; i <= 17; ++i) {
    // Even numbers from 2 to 34 never touch, so each forms a range of its own and the seventeenth
    // exceeds the limit.
    seventeen.push_back(2 * i);
    if (i <= 16) lowestSixteen.push_back({2 * i, 2 * i + 1});
  }
  const Case cases[] = {
      {"seventeen holes", seventeen, std::nullopt, lowestSixteen},
      {"FIN bridges two runs", {5, 6, 7, 9}, 8, {{5, 10}}},
      {"FIN below the runs", {5, 6}, 3, {{3, 4}, {5, 7}}},
      {"FIN after the sixteenth range is left out", seventeen, 100, lowestSixteen},
  };
  for (const auto& c : cases) {
    ReliableStream stream(kConfig, 0);
    for (const auto seq : c.held) stream.receive(dataSegment(seq), 0);
    if (c.fin) stream.receive(tunnel::Segment::fin(*c.fin), 0);
    // The last ACK is sent with all segments of the case in place, so it alone shows the final
    // list.
    EXPECT_EQ(drain(stream).back().ranges, c.expected) << c.name;
  }
}

TEST(ReliableStreamReceive, DuplicateHeldSegmentReplacesItsPayload) {
  ReliableStream stream(kConfig, 0);
  stream.receive(dataSegment(1, 3, 0xaa), 0);
  // The second copy is shorter and has other bytes, so the read at the end tells which one was
  // kept. It does not count as another received segment.
  stream.receive(dataSegment(1, 2, 0xbb), 0);
  EXPECT_EQ(stream.dataSegmentsReceived(), 1);
  stream.receive(dataSegment(0, 1, 0x01), 0);
  EXPECT_EQ(stream.dataSegmentsReceived(), 2);
  EXPECT_EQ(stream.gapsFilled(), 1);
  EXPECT_EQ(readAll(stream), (Bytes{0x01, 0xbb, 0xbb}));
}

TEST(ReliableStreamReceive, ReadResults) {
  {
    ReliableStream stream(kConfig, 0);
    EXPECT_FALSE(stream.read(10, 0).has_value());
    stream.receive(tunnel::Segment::fin(0), 0);
    EXPECT_EQ(stream.read(10, 0), Bytes{});
    // The peer's FIN ends the reading side only; the stream itself is not closed by it.
    EXPECT_FALSE(stream.closure().has_value());
  }
  {
    ReliableStream stream(kConfig, 0);
    stream.receive(dataSegment(0, 4, 0x07), 0);
    stream.receive(tunnel::Segment::reset(), 0);
    EXPECT_EQ(stream.closure(), ReliableStream::Closure::reset);
    // Bytes delivered before the reset stay readable. The four bytes come as three and one, and
    // only then does the read report the end.
    EXPECT_EQ(stream.read(3, 0), (Bytes{7, 7, 7}));
    EXPECT_EQ(stream.read(3, 0), (Bytes{7}));
    EXPECT_EQ(stream.read(3, 0), Bytes{});
  }
  {
    ReliableStream stream(kConfig, 0);
    stream.tick(20);
    EXPECT_EQ(stream.closure(), ReliableStream::Closure::timedOut);
    EXPECT_EQ(stream.read(3, 20), Bytes{});
  }
}

TEST(ReliableStreamReceive, WindowUpdateWhenTheReaderMakesRoom) {
  ReliableStream stream(kConfig, 0);
  // 3200 segments buffered: the last ACK advertised 896, below a quarter of the window.
  for (std::uint32_t seq = 0; seq < 3200; ++seq) stream.receive(dataSegment(seq), 0);
  EXPECT_EQ(drain(stream).back().window, 896u);
  std::vector<std::int64_t> updates;
  for (int i = 0; i < 3200; ++i) {
    // Each read frees one segment, so the window after read k is 896 + k. Read 1153 is the first
    // to exceed 2048, giving 2049.
    ASSERT_TRUE(stream.read(1176, 0).has_value());
    const auto sent = drain(stream);
    if (!sent.empty()) {
      ASSERT_EQ(sent.size(), 1u);
      updates.push_back(sent[0].window);
    }
  }
  // Only the read that takes the free window above 2048 sends one; the next ACK advertised
  // 2049, so no further read sends one.
  EXPECT_EQ(updates, (std::vector<std::int64_t>{2049}));
}

TEST(ReliableStreamReceive, NothingIsDeliveredPastTheEndOfStream) {
  ReliableStream stream(kConfig, 0);
  stream.receive(dataSegment(3, 2, 0xee), 0);  // beyond the FIN that follows
  stream.receive(tunnel::Segment::fin(1), 0);
  // Delivers 0 and then reaches the FIN at 1. Segment 3, held since before the FIN was known, has
  // to be discarded here or later, as the final count of 0 shows.
  stream.receive(dataSegment(0, 2, 0x01), 0);
  // Number 2 is exactly receiveNext after the FIN, so without a check for the finished stream it
  // would be delivered as data.
  stream.receive(dataSegment(2, 2, 0xee), 0);
  EXPECT_TRUE(stream.peerFinished());
  EXPECT_EQ(readAll(stream), (Bytes{1, 1}));
  EXPECT_EQ(stream.read(10, 0), Bytes{});
  EXPECT_EQ(stream.outOfOrderCount(), 0u);
}

}  // namespace

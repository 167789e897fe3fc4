/*
 * Checks a table of sent segments that keeps two orders at once: by sequence number and by latest
 * send time. One test drives it with random operations next to a std::map, the others use small
 * fixed sequences. Adding puts in ascending numbers, a resend changes an entry's place in the send
 * order but not in the number order, and a removal takes a half-open range of numbers.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tunnel/stream/inflight_table.h"

namespace {

using tunnel::InflightTable;

// Random adds, resends and range removals against a plain ordered map: the table must
// agree on every order it keeps, also across compactions and ring growth.
TEST(InflightTable, AgreesWithAnOrderedMap) {
  // The fixed seed repeats the same operations on every run, so a failing step can be reproduced.
  std::mt19937 random(7);
  InflightTable table;
  std::map<std::uint32_t, double> model;  // seq -> lastSent
  std::uint32_t next = 0;
  double now = 0;
  for (int step = 0; step < 20000; ++step) {
    now += 0.001;
    const auto action = random() % 10;
    // With 1024 entries present, a draw below 5 falls through to the removal branch, so the table
    // stays at or below that size.
    if (action < 5 && model.size() < 1024) {
      // The payload is filled through the returned entry and derives from the number, so the
      // removal callback can notice an entry that ended up under the wrong number.
      table.add(next, false, now).payload.assign(3, static_cast<std::uint8_t>(next));
      model[next++] = now;
    } else if (action < 7 && !model.empty()) {
      // Starting up to 63 above the lowest number leaves holes in the middle. A width of 0 gives
      // an empty range, which must remove nothing.
      const auto from = model.begin()->first + random() % 64;
      const auto to = from + random() % 32;
      std::vector<std::uint32_t> seen;
      table.removeRange(from, to, [&](std::uint32_t seq, const InflightTable::Entry& entry) {
        seen.push_back(seq);
        EXPECT_EQ(entry.payload, platform::Bytes(3, static_cast<std::uint8_t>(seq)));
      });
      std::vector<std::uint32_t> expected;
      for (auto it = model.lower_bound(from); it != model.end() && it->first < to;) {
        expected.push_back(it->first);
        it = model.erase(it);
      }
      ASSERT_EQ(seen, expected);
    } else if (!model.empty()) {
      auto it = model.lower_bound(model.begin()->first + random() % 128);
      // No number is left at or above the draw, so nothing changed in this step and the checks
      // below can be skipped.
      if (it == model.end()) continue;
      ASSERT_NE(table.markResent(it->first, now), nullptr);
      it->second = now;
    }
    ASSERT_EQ(table.size(), model.size());
    if (model.empty()) continue;
    ASSERT_EQ(table.lowestSeq(), model.begin()->first);
    ASSERT_EQ(table.highestSeq(), model.rbegin()->first);
    // Both start values lie outside the times used, which run from 0.001 to about 20, so the first
    // entry replaces them.
    double oldest = 1e9;
    double newest = -1;
    for (const auto& [seq, sent] : model) {
      oldest = std::min(oldest, sent);
      newest = std::max(newest, sent);
    }
    ASSERT_EQ(table.earliestSent().lastSent, oldest);
    ASSERT_EQ(table.latestSent().lastSent, newest);
  }
  double previous = -1;
  std::size_t walked = 0;
  table.forEachBySendTime([&](std::uint32_t seq, const InflightTable::Entry& entry) {
    EXPECT_GE(entry.lastSent, previous);
    // at() throws for a number the model lacks. Together with the final count this shows the walk
    // visits the same entries as the model.
    EXPECT_EQ(model.at(seq), entry.lastSent);
    previous = entry.lastSent;
    ++walked;
    return true;
  });
  EXPECT_EQ(walked, model.size());
}

TEST(InflightTable, LookupsAndResends) {
  InflightTable table;
  // Numbers 10 to 14 get send times 11 to 15, and 14 alone is a FIN.
  for (std::uint32_t seq = 10; seq < 15; ++seq) table.add(seq, seq == 14, 1.0 + seq);
  EXPECT_EQ(table.find(9), nullptr);
  EXPECT_EQ(table.find(15), nullptr);
  ASSERT_NE(table.find(14), nullptr);
  EXPECT_TRUE(table.find(14)->isFin);
  EXPECT_EQ(table.markResent(99, 30), nullptr);
  const auto* resent = table.markResent(10, 30);
  ASSERT_NE(resent, nullptr);
  EXPECT_TRUE(resent->retransmitted);
  // The first send time survives the resend; lastSent is what moves to 30.
  EXPECT_EQ(resent->firstSent, 11);
  EXPECT_EQ(table.lowestSeq(), 10u) << "a resend keeps the number order";
  EXPECT_EQ(table.earliestSent().lastSent, 12) << "and moves the entry to the newest end";
  EXPECT_EQ(table.latestSent().lastSent, 30);
  // A clock that steps back still leaves the send order sorted.
  table.markResent(12, 20);
  std::vector<std::uint32_t> order;
  table.forEachBySendTime([&](std::uint32_t seq, const InflightTable::Entry&) {
    order.push_back(seq);
    return true;
  });
  // The send times are now 12, 14, 15, 20 and 30. Number 12, resent at 20, must go in before
  // number 10 and not at the very end.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{11, 13, 14, 12, 10}));
}

TEST(InflightTable, HoldingOnlyTheLowestKeepsMemoryBounded) {
  // A peer that acknowledges everything but the lowest segment: the ring must not grow with
  // the distance between the lowest and the newest number.
  InflightTable table;
  table.add(0, false, 0);
  for (std::uint32_t seq = 1; seq < 200000; ++seq) {
    table.add(seq, false, seq);
    table.removeRange(seq, seq + 1, [](std::uint32_t, const InflightTable::Entry&) {});
  }
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.lowestSeq(), 0u);
  table.add(200000, false, 1);
  EXPECT_EQ(table.highestSeq(), 200000u);
  std::size_t removed = 0;
  // The end is exclusive and 64 bits wide, so 2^32 can cover the highest 32-bit number as well.
  table.removeRange(0, std::uint64_t{1} << 32, [&](std::uint32_t, const InflightTable::Entry&) { ++removed; });
  EXPECT_EQ(removed, 2u);
  EXPECT_TRUE(table.empty());
}

}  // namespace

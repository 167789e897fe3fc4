/*
 * Checks the byte form of stream segments in both directions: the builders are compared with fixed
 * hex, and the readers are given well-formed and damaged input. Numbers are little-endian and
 * follow a one-byte type. The ACK cases matter most, because a reader must keep the good ranges at
 * the front of a damaged list.
 */
#include <gtest/gtest.h>

#include "platform/little_endian.h"
#include "support/hex.h"
#include "tunnel/stream/segment.h"

namespace {

using platform::Bytes;
using testing_support::fromHex;
using tunnel::Segment::AckView;
using tunnel::Segment::Range;
namespace Segment = tunnel::Segment;

TEST(Segment, WireExamples) {
  // 258 is 0x0102, so its four bytes are 02 01 00 00; a value above 255 shows the byte order.
  EXPECT_EQ(Segment::data(258, platform::view("abc")), fromHex("01 02 01 00 00 61 62 63"));
  const Range range{7, 9};
  // After the type come cumulative 5, window 100 (0x64), a one-byte range count and eight bytes
  // for each range.
  EXPECT_EQ(Segment::ack(5, 100, {&range, 1}),
            fromHex("02 05 00 00 00 64 00 00 00 01 07 00 00 00 09 00 00 00"));
  EXPECT_EQ(Segment::fin(9), fromHex("03 09 00 00 00"));
  EXPECT_EQ(Segment::ping(), fromHex("04"));
  EXPECT_EQ(Segment::reset(), fromHex("05"));
}

TEST(Segment, TypeByte) {
  EXPECT_FALSE(Segment::typeOf({}).has_value());
  for (const std::uint8_t type : {0x00, 0x06, 0xff}) EXPECT_FALSE(Segment::typeOf(Bytes{type}).has_value()) << int(type);
  for (std::uint8_t type = 1; type <= 5; ++type) EXPECT_EQ(static_cast<int>(*Segment::typeOf(Bytes{type})), type);
}

TEST(Segment, AckRangesStopAtTheFirstBadOne) {
  struct Case {
    const char* name;
    const char* hex;
    std::optional<std::vector<Range>> ranges;  // none: not an ACK at all
  };
  // A range counts only if its end is above its start. In "third inverted", 6 to 5 ends the list,
  // so the valid 7 to 8 after it is lost too.
  const Case cases[] = {
      {"9 bytes", "02 05 00 00 00 64 00 00", std::nullopt},
      {"no ranges", "02 05 00 00 00 64 00 00 00 00", std::vector<Range>{}},
      {"one range", "02 05 00 00 00 64 00 00 00 01 07 00 00 00 09 00 00 00", std::vector<Range>{{7, 9}}},
      {"count beyond the bytes", "02 05 00 00 00 64 00 00 00 03 07 00 00 00 09 00 00 00 0a 00 00 00",
       std::vector<Range>{{7, 9}}},
      {"third inverted",
       "02 00 00 00 00 00 00 00 00 04 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"
       " 06 00 00 00 05 00 00 00 07 00 00 00 08 00 00 00",
       std::vector<Range>{{1, 2}, {3, 4}}},
      {"empty range stops", "02 00 00 00 00 00 00 00 00 02 04 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00",
       std::vector<Range>{}},
      {"trailing bytes ignored", "02 05 00 00 00 64 00 00 00 01 07 00 00 00 09 00 00 00 ff ff",
       std::vector<Range>{{7, 9}}},
  };
  for (const auto& c : cases) {
    const auto bytes = fromHex(c.hex);
    const auto ack = AckView::parse(bytes);
    ASSERT_EQ(ack.has_value(), c.ranges.has_value()) << c.name;
    if (!ack) continue;
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < ack->rangeCount(); ++i) ranges.push_back(ack->range(i));
    EXPECT_EQ(ranges, *c.ranges) << c.name;
    EXPECT_EQ(ack->cumulative(), *tunnel::Wire::u32(bytes, 1)) << c.name;
  }
}

// The count is one byte, so of 300 ranges the builder writes 255, giving 10 + 8 * 255 = 2050
// bytes.
TEST(Segment, ReaderTakesUpTo255Ranges) {
  std::vector<Range> many;
  for (std::uint32_t i = 0; i < 300; ++i) many.push_back({2 * i, 2 * i + 1});
  const auto bytes = Segment::ack(0, 0, many);
  EXPECT_EQ(bytes.size(), 10u + 8 * 255);
  EXPECT_EQ(AckView::parse(bytes)->rangeCount(), 255u);
}

}  // namespace

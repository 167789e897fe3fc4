/*
 * Encodes and decodes the segments of the reliable stream: builder functions lay out a type byte
 * and its fields, typeOf classifies incoming bytes, and AckView reads an acknowledgement. Classify
 * first, since AckView::parse checks lengths and fields but not byte 0. An AckView refers to the
 * received bytes, which must outlive it.
 */
#include "tunnel/stream/segment.h"

#include "platform/little_endian.h"

namespace tunnel::Segment {

std::optional<SegmentType> typeOf(ByteView segment) {
  if (segment.empty() || segment[0] < 0x01 || segment[0] > 0x05) return std::nullopt;
  return static_cast<SegmentType>(segment[0]);
}

namespace {

Bytes numbered(SegmentType type, std::uint32_t seq, ByteView payload) {
  Bytes out;
  out.reserve(kSeqHeader + payload.size());
  out.push_back(static_cast<std::uint8_t>(type));
  Wire::appendU32(out, seq);
  platform::append(out, payload);
  return out;
}

}  // namespace

Bytes data(std::uint32_t seq, ByteView payload) { return numbered(SegmentType::data, seq, payload); }

Bytes fin(std::uint32_t seq) { return numbered(SegmentType::fin, seq, {}); }

Bytes ping() { return {static_cast<std::uint8_t>(SegmentType::ping)}; }

Bytes reset() { return {static_cast<std::uint8_t>(SegmentType::reset)}; }

Bytes ack(std::uint32_t cumulative, std::uint32_t freeWindow, std::span<const Range> ranges) {
  // The count travels in one byte, so ranges past the 255th are dropped: 300 ranges give 10 + 8 ×
  // 255 = 2050 bytes.
  const std::size_t count = ranges.size() < 255 ? ranges.size() : 255;
  Bytes out;
  out.reserve(kAckHeader + kRangeSize * count);
  out.push_back(static_cast<std::uint8_t>(SegmentType::ack));
  Wire::appendU32(out, cumulative);
  Wire::appendU32(out, freeWindow);
  out.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    Wire::appendU32(out, ranges[i].start);
    Wire::appendU32(out, ranges[i].end);
  }
  return out;
}

std::optional<AckView> AckView::parse(ByteView segment) {
  if (segment.size() < kAckHeader) return std::nullopt;
  const auto cumulative = Wire::u32(segment, 1);
  const auto window = Wire::u32(segment, 5);
  if (!cumulative || !window) return std::nullopt;
  const std::size_t announced = segment[9];
  // With 3 ranges announced but only 26 bytes present, the third would start at offset 26, so
  // usable stops at 2.
  std::size_t usable = 0;
  for (; usable < announced; ++usable) {
    const auto at = static_cast<std::ptrdiff_t>(kAckHeader + kRangeSize * usable);
    const auto start = Wire::u32(segment, at);
    const auto end = Wire::u32(segment, at + 4);
    if (!start || !end || *start >= *end) break;
  }
  return AckView(segment, *cumulative, *window, usable);
}

// Needs index < rangeCount(): parse has shown those ranges readable, and the dereferences here
// check nothing.
Range AckView::range(std::size_t index) const {
  const auto at = static_cast<std::ptrdiff_t>(kAckHeader + kRangeSize * index);
  return {*Wire::u32(segment_, at), *Wire::u32(segment_, at + 4)};
}

}  // namespace tunnel::Segment

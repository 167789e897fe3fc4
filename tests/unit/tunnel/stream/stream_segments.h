/*
 * Turns the raw segments of a stream into plain structs that tests can compare, and builds the
 * segments a peer would send. A test usually feeds built segments to a stream, drains its outbox
 * and then counts or lists the result by type.
 */
#pragma once

// Reads back what a stream put in its outbox, for the stream tests.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/little_endian.h"
#include "tunnel/stream/reliable_stream.h"
#include "tunnel/stream/segment.h"

namespace stream_testing {

using platform::Bytes;
using tunnel::ReliableStream;
using tunnel::SegmentType;
using tunnel::Segment::Range;

// Fields that a segment's type does not carry keep their defaults, so a zero here can also mean
// "not present".
struct Sent {
  SegmentType type = SegmentType::ping;
  std::uint32_t seq = 0;  // DATA and FIN
  Bytes payload;          // DATA
  std::uint32_t cumulative = 0;
  std::uint32_t window = 0;
  std::vector<Range> ranges;  // ACK
};

// Keeps the outbox order. The optionals are dereferenced unchecked, so a malformed segment from
// the stream is undefined behaviour here, not a neat test failure.
inline std::vector<Sent> drain(ReliableStream& stream) {
  std::vector<Sent> out;
  for (const auto& segment : stream.takeOutbox()) {
    Sent sent;
    sent.type = *tunnel::Segment::typeOf(segment);
    if (sent.type == SegmentType::data || sent.type == SegmentType::fin) {
      sent.seq = *tunnel::Wire::u32(segment, 1);
      // DATA and FIN share the type byte and four-byte number, so the payload starts at 5; for a
      // five-byte FIN it is empty.
      sent.payload.assign(segment.begin() + 5, segment.end());
    } else if (sent.type == SegmentType::ack) {
      const auto ack = tunnel::Segment::AckView::parse(segment);
      sent.cumulative = ack->cumulative();
      sent.window = ack->freeWindow();
      for (std::size_t i = 0; i < ack->rangeCount(); ++i) sent.ranges.push_back(ack->range(i));
    }
    out.push_back(std::move(sent));
  }
  return out;
}

inline std::size_t count(const std::vector<Sent>& sent, SegmentType type) {
  std::size_t n = 0;
  for (const auto& s : sent) n += s.type == type;
  return n;
}

// Useful for DATA and FIN only: other types would list a zero for each segment.
inline std::vector<std::uint32_t> numbers(const std::vector<Sent>& sent, SegmentType type = SegmentType::data) {
  std::vector<std::uint32_t> out;
  for (const auto& s : sent) {
    if (s.type == type) out.push_back(s.seq);
  }
  return out;
}

inline Bytes dataSegment(std::uint32_t seq, std::size_t length = 1176, std::uint8_t fill = 0x55) {
  return tunnel::Segment::data(seq, Bytes(length, fill));
}

inline Bytes ackSegment(std::uint32_t cumulative, std::uint32_t window, std::vector<Range> ranges = {}) {
  return tunnel::Segment::ack(cumulative, window, ranges);
}

inline const ReliableStream::Configuration kConfig = ReliableStream::endpointConfiguration();

}  // namespace stream_testing

#pragma once

// The segments of the reliable stream. One segment is the whole plaintext of one data
// datagram, so its length is known and nothing here carries a length field.
//   DATA  0x01 seq u32 payload
//   ACK   0x02 cumulative u32, free window u32, count u8, count x (start u32, end u32)
//   FIN   0x03 seq u32
//   PING  0x04
//   RESET 0x05

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/bytes.h"

namespace tunnel {

enum class SegmentType : std::uint8_t { data = 0x01, ack = 0x02, fin = 0x03, ping = 0x04, reset = 0x05 };

namespace Segment {

using platform::ByteView;
using platform::Bytes;

inline constexpr std::size_t kSeqHeader = 5;   // type + seq of DATA and FIN
inline constexpr std::size_t kAckHeader = 10;  // type + cumulative + window + count
inline constexpr std::size_t kRangeSize = 8;
inline constexpr std::size_t kMaximumAckRanges = 16;  // what this side writes; readers take up to 255

// A run of sequence numbers [start, end), end exclusive.
struct Range {
  std::uint32_t start;
  std::uint32_t end;
  friend bool operator==(const Range&, const Range&) = default;
};

std::optional<SegmentType> typeOf(ByteView segment);

Bytes data(std::uint32_t seq, ByteView payload);
Bytes fin(std::uint32_t seq);
Bytes ping();
Bytes reset();
Bytes ack(std::uint32_t cumulative, std::uint32_t freeWindow, std::span<const Range> ranges);

// An ACK as received. The ranges are those before the first incomplete or inverted one
// (start not below end); they are read in place, never copied.
class AckView {
 public:
  // No value for a segment shorter than the fixed part.
  static std::optional<AckView> parse(ByteView segment);

  std::uint32_t cumulative() const { return cumulative_; }
  std::uint32_t freeWindow() const { return freeWindow_; }
  std::size_t rangeCount() const { return rangeCount_; }
  Range range(std::size_t index) const;

 private:
  AckView(ByteView segment, std::uint32_t cumulative, std::uint32_t freeWindow, std::size_t rangeCount)
      : segment_(segment), cumulative_(cumulative), freeWindow_(freeWindow), rangeCount_(rangeCount) {}

  ByteView segment_;
  std::uint32_t cumulative_;
  std::uint32_t freeWindow_;
  std::size_t rangeCount_;
};

}  // namespace Segment
}  // namespace tunnel

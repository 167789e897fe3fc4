#include "platform/video/annex_b.h"

#include <cstdint>

namespace platform::video {

namespace {

// The offset just past the next 00 00 01 at or after `from`, or the stream's size.
std::size_t pastStartCode(ByteView stream, std::size_t from, std::size_t& codeAt) {
  for (std::size_t i = from; i + 3 <= stream.size(); ++i) {
    if (stream[i + 2] > 1) {
      i += 2;  // no start code can end at i + 1 or i + 2
      continue;
    }
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      codeAt = i;
      return i + 3;
    }
  }
  codeAt = stream.size();
  return stream.size();
}

}  // namespace

std::vector<ByteView> annexBUnits(ByteView stream) {
  std::vector<ByteView> units;
  std::size_t codeAt = 0;
  std::size_t begin = pastStartCode(stream, 0, codeAt);
  while (begin < stream.size()) {
    const std::size_t next = pastStartCode(stream, begin, codeAt);
    std::size_t end = codeAt;
    // A unit never ends in a zero byte; zeros before a start code belong to the stream.
    while (end > begin && stream[end - 1] == 0) --end;
    if (end > begin) units.push_back(stream.subspan(begin, end - begin));
    begin = next;
  }
  return units;
}

void appendLengthPrefixed(Bytes& out, ByteView stream) {
  const auto units = annexBUnits(stream);
  std::size_t size = out.size();
  for (const auto unit : units) size += 4 + unit.size();
  out.reserve(size);
  for (const auto unit : units) {
    const auto length = static_cast<std::uint32_t>(unit.size());
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    append(out, unit);
  }
}

}  // namespace platform::video

/*
 * Turns bytes into Base32 text by passing them through a small bit buffer, taking five bits at a
 * time from its top.
 */
#include "platform/base32.h"

#include <cstdint>

namespace platform::Base32 {

std::string encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t accumulator = 0;
  int pending = 0;
  for (const std::uint8_t byte : bytes) {
    accumulator = ((accumulator << 8) | byte) & 0xFFFF;
    pending += 8;
    while (pending >= 5) {
      pending -= 5;
      out.push_back(alphabet[(accumulator >> pending) & 31]);
    }
  }
  // Zeros fill the last group from the right: 0xFF gives 31, then the left-over 111 becomes 11100,
  // 28, so the text is "74".
  if (pending > 0) out.push_back(alphabet[(accumulator << (5 - pending)) & 31]);
  return out;
}

}  // namespace platform::Base32

/*
 * Writes each byte's high four bits first, so 0x1f becomes "1f"; empty input gives empty text.
 */
#include "platform/hex.h"

namespace platform {

std::string toHex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace platform

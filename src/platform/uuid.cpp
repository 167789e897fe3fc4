/*
 * Fills 16 bytes at random, fixes the version and variant bits and writes them out as hyphenated
 * hex.
 */
#include "platform/uuid.h"

#include <array>

#include "platform/random.h"

namespace platform {

std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  randomFill(bytes);
  // A random 0xB7 becomes 0x47, so the third group starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // 32 hex digits and 4 hyphens.
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace platform

/*
 * Formats sizes for messages and turns the server's bytes into UTF-8 text.
 */
#include "rfb/session_text.h"

#include "platform/unicode_text.h"

namespace rfb {

std::string sizeText(long long width, long long height) {
  return std::to_string(width) + "\u00D7" + std::to_string(height);
}

std::string decodeText(platform::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (platform::decodeUTF8(text)) return std::string(text);
  std::string latin1;
  // Worst case: every byte becomes two.
  latin1.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    if (byte < 0x80) {
      latin1.push_back(static_cast<char>(byte));
    } else {
      // Splits the byte into a two-byte UTF-8 sequence: 0xE9 becomes 0xC3 0xA9.
      latin1.push_back(static_cast<char>(0xC0 | byte >> 6));
      latin1.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return latin1;
}

}  // namespace rfb

/*
 * Serialises client messages into byte buffers and parses the server's version greeting. The
 * builders put the message type first, then the fields with multi-byte numbers in big-endian
 * order; protocolVersion and clientInit have no type byte. They keep no state and send nothing, so
 * the caller decides the order on the wire.
 */
#include "rfb/rfb_messages.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "rfb/big_endian.h"
#include "rfb/keysym.h"
#include "rfb/precondition.h"
#include "rfb/rfb_error.h"
#include "rfb/text_characters.h"

namespace rfb::RFBMessages {
namespace {

// Appends to an existing buffer so that textKeyEvents can string many events together; each takes
// 8 bytes, two of them padding after the down flag.
void appendKeyEvent(platform::Bytes& out, bool down, std::uint32_t keysym) {
  out.insert(out.end(), {4, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0});
  appendU32(out, keysym);
}

// Clamps while still 64 bits wide, so a large delta saturates instead of wrapping: 40000 becomes
// 32767. A negative one keeps its two's complement bits, -1 giving 0xFFFF.
std::uint16_t clampS16(std::int64_t value) {
  const auto clamped = std::clamp<std::int64_t>(value, std::numeric_limits<std::int16_t>::min(),
                                                std::numeric_limits<std::int16_t>::max());
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(clamped));
}

// A non-empty run of ASCII digits; no sign, no blank.
bool parseDigits(std::string_view text, int& value) {
  if (text.empty()) return false;
  // On failure value may hold the digits read so far. The caller passes at most six characters, so
  // the sum cannot overflow an int.
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

platform::Bytes protocolVersion(int minor) {
  // Versions between the known ones fall to 3: 9 gives 8, 7 stays 7, 5 gives 3.
  const int clamped = minor >= 8 ? 8 : minor == 7 ? 7 : 3;
  char text[13];
  std::snprintf(text, sizeof text, "RFB 003.%03d\n", clamped);
  // The buffer has a thirteenth byte for snprintf's terminator, which is not sent.
  return platform::toBytes(std::string_view(text, 12));
}

platform::Bytes clientInit(bool shared) { return {static_cast<std::uint8_t>(shared ? 1 : 0)}; }

platform::Bytes setPixelFormat(const PixelFormat& format) {
  platform::Bytes out{0, 0, 0, 0};
  const auto wire = format.encode();
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

platform::Bytes setEncodings(std::span<const std::int32_t> encodings) {
  // The count travels in 16 bits; a longer list would be announced with a truncated count.
  require(encodings.size() <= 65535, "more than 65535 encodings");
  platform::Bytes out{2, 0};
  out.reserve(4 + 4 * encodings.size());
  appendU16(out, static_cast<std::uint16_t>(encodings.size()));
  // The cast keeps the bits of negative pseudo-encodings: -223 goes out as 0xFFFFFF21.
  for (const auto encoding : encodings) appendU32(out, static_cast<std::uint32_t>(encoding));
  return out;
}

platform::Bytes framebufferUpdateRequest(bool incremental, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                                         std::uint16_t height) {
  platform::Bytes out{3, static_cast<std::uint8_t>(incremental ? 1 : 0)};
  appendU16(out, x);
  appendU16(out, y);
  appendU16(out, width);
  appendU16(out, height);
  return out;
}

platform::Bytes keyEvent(bool down, std::uint32_t keysym) {
  platform::Bytes out;
  appendKeyEvent(out, down, keysym);
  return out;
}

platform::Bytes pointerEvent(std::uint16_t x, std::uint16_t y, std::uint8_t buttons) {
  platform::Bytes out{5, buttons};
  appendU16(out, x);
  appendU16(out, y);
  return out;
}

platform::Bytes clientCutText(std::string_view text) {
  require(text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
          "clipboard text over 2147483647 bytes");
  platform::Bytes out{6, 0, 0, 0};
  out.reserve(8 + text.size());
  // The length counts bytes, not characters.
  appendU32(out, static_cast<std::uint32_t>(text.size()));
  platform::append(out, platform::view(text));
  return out;
}

platform::Bytes textKeyEvents(std::string_view text) {
  platform::Bytes out;
  for (const auto character : userPerceivedCharacters(text)) {
    // Each key is released before the next is pressed. Text without a single keysym yields an
    // empty buffer.
    if (const auto keysym = Keysym::keysym(character)) {
      appendKeyEvent(out, true, *keysym);
      appendKeyEvent(out, false, *keysym);
    }
  }
  return out;
}

platform::Bytes pixelScroll(std::uint16_t x, std::uint16_t y, std::int64_t dx, std::int64_t dy, RFBScrollPhase phase) {
  // The message is 10 bytes: type, phase, then four 16-bit fields.
  platform::Bytes out{pixelScrollType, rawValue(phase)};
  appendU16(out, x);
  appendU16(out, y);
  appendU16(out, clampS16(dx));
  appendU16(out, clampS16(dy));
  return out;
}

std::pair<int, int> parseVersion(platform::ByteView greeting) {
  const auto invalid = [] { return RFBError::invalidProtocol("The server greeting was not an RFB version"); };
  if (greeting.size() != 12) throw invalid();
  if (std::any_of(greeting.begin(), greeting.end(), [](std::uint8_t b) { return b > 0x7F; })) throw invalid();
  const std::string_view text(reinterpret_cast<const char*>(greeting.data()), greeting.size());
  if (!text.starts_with("RFB ") || !text.ends_with('\n')) throw invalid();
  // The seven characters between "RFB " and the newline, such as "003.008", which parses to {3,
  // 8}.
  const auto middle = text.substr(4, 7);
  const auto dot = middle.find('.');
  // Exactly one dot is required, but not its place: "03.0008" also gives {3, 8}.
  if (dot == std::string_view::npos || middle.find('.', dot + 1) != std::string_view::npos) throw invalid();
  int major = 0;
  int minor = 0;
  if (!parseDigits(middle.substr(0, dot), major) || !parseDigits(middle.substr(dot + 1), minor)) throw invalid();
  return {major, minor};
}

}  // namespace rfb::RFBMessages

/*
 * Reads typed pairing codes into nine bare digits and writes them back in groups, and holds the
 * built-in server address. parse() establishes the length that formatted() relies on.
 */
#include "tunnel/signaling/pairing_code.h"

#include "platform/unicode_text.h"

#ifndef ZEZ_SIGNALING_HOST
#error "ZEZ_SIGNALING_HOST names the built-in signaling server; the build sets it"
#endif

namespace tunnel {

std::optional<PairingCode> PairingCode::parse(std::string_view text) {
  const auto codePoints = platform::decodeUTF8(text);
  if (!codePoints) return std::nullopt;
  std::string digits;
  for (const char32_t c : *codePoints) {
    // Separators may stand anywhere: "123-456 789" yields "123456789", while a tenth digit fails
    // at once.
    if (c == U'-' || platform::isWhiteSpace(c)) continue;
    // Anything else that is not an ASCII digit (full-width digits included) ends it.
    if (c < U'0' || c > U'9' || digits.size() == 9) return std::nullopt;
    digits.push_back(static_cast<char>(c));
  }
  if (digits.size() != 9) return std::nullopt;
  return PairingCode(std::move(digits));
}

const platform::Url& PairingCode::defaultSignalingURL() {
  // Parsed once, on the first call; later calls return the same object.
  static const platform::Url url = *platform::Url::parse("wss://" ZEZ_SIGNALING_HOST "/zezudazudo/signal");
  return url;
}

std::string PairingCode::formatted() const {
  return digits_.substr(0, 3) + ' ' + digits_.substr(3, 3) + ' ' + digits_.substr(6, 3);
}

}  // namespace tunnel

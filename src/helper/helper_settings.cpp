/*
 * Looks up the helper's settings and converts between their stored text and their values. The
 * parsers answer none for text they cannot take, which is what lets a lookup go on to its next
 * source. Window frames are kept in the same user defaults, written in the form that their parser
 * reads back.
 */
#include "helper/helper_settings.h"

#include <charconv>
#include <cstdlib>

#include "helper/application_identifier.h"
#include "helper/helper_build.h"
#include "helper/helper_environment.h"
#include "tunnel/signaling/pairing_code.h"

#ifndef ZEZ_HELPER_VERSION
#error "ZEZ_HELPER_VERSION and ZEZ_HELPER_BUILD come from the build"
#endif

namespace helper {

// None means the variable is absent; one set to nothing gives an empty string, and each caller
// decides what that means. The text is copied because a later change of the environment may
// invalidate getenv's pointer.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string HelperSettings::signalingURL() {
  if (auto value = environmentValue(kSignalingURLVariable)) return *value;
  if (auto stored = userDefaults().string(kSignalingURLKey); stored && !stored->empty()) return *stored;
  return tunnel::PairingCode::defaultSignalingURL().text();
}

std::uint16_t HelperSettings::screenSharingPort() {
  if (auto value = environmentValue(kTargetPortVariable); value && !value->empty()) {
    if (auto port = parsePort(*value)) return *port;
  }
  const long long stored = userDefaults().integer(kScreenSharingPortKey);
  // Checked before narrowing: 70000 would otherwise turn into port 4464.
  if (stored >= 1 && stored <= 65535) return static_cast<std::uint16_t>(stored);
  return kDefaultScreenSharingPort;
}

platform::UserDefaults HelperSettings::userDefaults() { return platform::UserDefaults(kApplicationIdentifier); }

// "+5900" gives 5900 and "-0" gives 0, while "-5", a lone "+" and empty text give none.
std::optional<std::uint16_t> HelperSettings::parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value stays at most 655359 and a long run of digits cannot
    // overflow it.
    if (value > 65535) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {

std::string windowFrameKey(const std::string& autosaveName) { return "windowFrame/" + autosaveName; }

}  // namespace

std::optional<WindowFrame> HelperSettings::windowFrame(const std::string& autosaveName) {
  const auto text = userDefaults().string(windowFrameKey(autosaveName));
  return text ? parseWindowFrame(*text) : std::nullopt;
}

bool HelperSettings::setWindowFrame(const std::string& autosaveName, const WindowFrame& frame) {
  return userDefaults().setString(windowFrameKey(autosaveName), windowFrameText(frame));
}

// "10 -20 800 600" gives x 10, y -20, width 800 and height 600. from_chars skips no blanks and
// takes no "+", so a doubled space fails at the next number.
std::optional<WindowFrame> HelperSettings::parseWindowFrame(std::string_view text) {
  int numbers[4];
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // The end is tested first, since a string_view need not be followed by a readable character.
      if (at == end || *at != ' ') return std::nullopt;
      ++at;
    }
    const auto [next, error] = std::from_chars(at, end, numbers[i]);
    if (error != std::errc() || numbers[i] < -32768 || numbers[i] > 32767) return std::nullopt;
    at = next;
  }
  // Text left over after the fourth number fails the whole frame.
  if (at != end || numbers[2] < 1 || numbers[3] < 1) return std::nullopt;
  return WindowFrame{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::string HelperSettings::windowFrameText(const WindowFrame& frame) {
  return std::to_string(frame.x) + " " + std::to_string(frame.y) + " " + std::to_string(frame.width) + " " +
         std::to_string(frame.height);
}

// "1.2" with an empty build gives "1.2 (?)".
std::string versionText(std::string_view shortVersion, std::string_view build) {
  const auto part = [](std::string_view value) { return value.empty() ? std::string("?") : std::string(value); };
  return part(shortVersion) + " (" + part(build) + ")";
}

const std::string& helperVersion() {
  // Initialised at the first call, which the language makes thread-safe; later calls return the
  // same string.
  static const std::string version = versionText(ZEZ_HELPER_VERSION, kHelperBuild);
  return version;
}

}  // namespace helper

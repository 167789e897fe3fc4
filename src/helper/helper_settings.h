#pragma once

// The helper's two looked-up settings and its version text. Each lookup reads its sources
// in order at the moment it is called: the environment, then the user defaults, then the
// built-in value; a value that does not parse or is out of range passes silently to the
// next source. Nothing here keeps state but the version text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/user_defaults.h"

namespace helper {

// A window's frame as it is saved: where its outer top-left corner is (the window manager's
// frame included) and the size of its content.
struct WindowFrame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowFrame&) const = default;
};

class HelperSettings {
 public:
  HelperSettings() = delete;

  static constexpr const char* kSignalingURLKey = "signalingURL";
  static constexpr const char* kScreenSharingPortKey = "screenSharingPort";
  static constexpr const char* kQuitOnCloseKey = "quitOnClose";
  static constexpr const char* kLoginItemOfferedKey = "loginItemOffered";
  static constexpr std::uint16_t kDefaultScreenSharingPort = 5900;
  static constexpr const char* kMainWindowAutosaveName = "ZezudazudoHelperMain";

  // ZEZUDAZUDO_SIGNALING_URL when present (even empty), else a non-empty "signalingURL"
  // default as it stands, else the built-in server. Not parsed here.
  static std::string signalingURL();
  // ZEZUDAZUDO_TARGET_PORT when it parses (0 included), else a "screenSharingPort" default
  // from 1 to 65535, else 5900.
  static std::uint16_t screenSharingPort();
  // The application's user defaults.
  static platform::UserDefaults userDefaults();

  // The frame saved under a window's autosave name: the key "windowFrame/<name>" of the
  // user defaults, whose text is "x y width height" in decimal. None when nothing was
  // saved or the text does not read as a frame.
  static std::optional<WindowFrame> windowFrame(const std::string& autosaveName);
  // False when the defaults could not be written.
  static bool setWindowFrame(const std::string& autosaveName, const WindowFrame& frame);
  // Four decimal numbers apart by single spaces, the last two at least 1, each within the
  // 16-bit coordinates of X11.
  static std::optional<WindowFrame> parseWindowFrame(std::string_view text);
  static std::string windowFrameText(const WindowFrame& frame);

  // A decimal unsigned 16-bit number: one optional "+" (or "-" before zero), then digits
  // only. Blanks and every other character fail.
  static std::optional<std::uint16_t> parsePort(std::string_view text);
};

// "<short version> (<build>)", each "?" when the build did not set it; computed once.
const std::string& helperVersion();
// The version text of those two values.
std::string versionText(std::string_view shortVersion, std::string_view build);

}  // namespace helper

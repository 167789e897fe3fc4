#include "helper/display_check.h"

#include <cstdlib>
#include <string_view>

#include "platform/x11/xcb_connection.h"

namespace helper {

std::optional<std::string> displayToCheck() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string_view(platform).substr(0, 3) != "xcb") return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  return std::string(display);
}

std::optional<std::string> unreachableDisplayReason(const std::string& display, std::chrono::milliseconds limit) {
  // The open is bounded by itself: a display that never answers leaves its thread behind.
  try {
    platform::x11::XcbConnection::open(display, limit);
    return std::nullopt;
  } catch (const platform::x11::XcbError& error) {
    return error.what();
  }
}

}  // namespace helper

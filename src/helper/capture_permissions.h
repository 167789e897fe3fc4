#pragma once

// Whether a "capture" connection can be served: the screen must be capturable and input
// injectable. On X11 there is nothing to grant per program: capture is allowed when the
// session is X11, its display opens and a read of the root window works, and input
// injection when the server offers XTEST. The display check runs on a thread of its own,
// raced against 3 s, since a display that accepts the connection but never answers would
// otherwise hold the controller's offer forever.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "platform/x11/display_access.h"

namespace helper {

// The platform checks behind the answers; tests put their own in.
struct CaptureChecks {
  std::function<bool()> isX11Session = platform::x11::isX11Session;
  // Blocks as long as the display takes.
  std::function<platform::x11::DisplayAccess()> displayAccess = [] { return platform::x11::checkDisplayAccess(); };
  // Seconds the display check may take.
  double probeLimit = 3;
};

class CapturePermissions {
 public:
  CapturePermissions() = delete;

  using Checks = CaptureChecks;

  // "needs-screen-recording" when the session is not X11, the display does not open, does
  // not answer within the limit, or its root window cannot be read; "needs-accessibility"
  // when the display lacks XTEST; none when both are in force. Nothing is cached. The
  // caller resumes on its own executor; a display check that outlives the limit finishes
  // in the background and is forgotten.
  static boost::asio::awaitable<std::optional<std::string>> refusalReason(Checks checks = {});

  // The quick checks behind the two permission flags; they block while the display
  // answers.
  static bool screenRecordingAllowed(const Checks& checks = {});
  static bool inputControlAllowed(const Checks& checks = {});

  // Opens the desktop's settings for `address` (one of the system settings addresses) when
  // the desktop has a fitting panel; otherwise, and for text that is not an address, does
  // nothing.
  static void openSettings(const std::string& address);
};

}  // namespace helper

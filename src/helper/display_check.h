#pragma once

// The X display that the helper's windows would open on, checked before Qt starts: Qt
// aborts the process when it cannot open its display, and waits for ever on one that
// accepts the connection and never answers.

#include <chrono>
#include <optional>
#include <string>

namespace helper {

// The display Qt would open: $DISPLAY when it is set and no other platform is asked for
// (QT_QPA_PLATFORM unset or xcb). None when Qt opens no X display.
std::optional<std::string> displayToCheck();

// Why `display` cannot be used; none when it answered within `limit`. A display that does
// not answer leaves a thread waiting on it, which ends with the process.
std::optional<std::string> unreachableDisplayReason(const std::string& display,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace helper

#pragma once

// Opening a panel of the desktop's own settings program, where the running desktop has
// one: GNOME's Settings by panel name. Elsewhere nothing happens.

#include <string>

namespace platform {

// Starts the settings program on `panel` ("sharing", say) without waiting for it; false
// when the desktop has no known settings program or it could not be started.
bool openDesktopSettings(const std::string& panel);

}  // namespace platform

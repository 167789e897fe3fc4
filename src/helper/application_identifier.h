#pragma once

// The helper's application identifier: it names the user-defaults file, the Secret
// Service item of the device key, the autostart entry and the bridge's executor.

namespace helper {

inline constexpr const char* kApplicationIdentifier = "app.zezudazudo.Helper";

}  // namespace helper

#pragma once

// The process environment as the helper reads it: a variable is present when it is set at
// all, the empty text included. Read at every call; tests set variables before any thread
// that reads them starts.

#include <optional>
#include <string>

namespace helper {

inline constexpr const char* kSignalingURLVariable = "ZEZUDAZUDO_SIGNALING_URL";
inline constexpr const char* kTargetPortVariable = "ZEZUDAZUDO_TARGET_PORT";
inline constexpr const char* kHelperHomeVariable = "ZEZUDAZUDO_HELPER_HOME";
inline constexpr const char* kAutoAnswerVariable = "ZEZUDAZUDO_AUTO_ANSWER";
inline constexpr const char* kWriteInvitationVariable = "ZEZUDAZUDO_WRITE_INVITATION";

// None when the variable is not set.
std::optional<std::string> environmentValue(const char* name);
inline bool environmentPresent(const char* name) { return environmentValue(name).has_value(); }

}  // namespace helper

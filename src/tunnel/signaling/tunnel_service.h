#pragma once

// The services a controller may ask for in an offer, and the reasons a service is refused.
// An offer that names no service is answered with screenSharing; a controller reads every
// reason that begins with "needs-" as the service being unavailable.

#include <string_view>

namespace tunnel::TunnelService {

// The helper's own screen server over the tunnel (high-performance mode).
inline constexpr std::string_view capture = "capture";
// This computer's own VNC service bridged through the tunnel (standard mode).
inline constexpr std::string_view screenSharing = "screen-sharing";

namespace Unavailable {

inline constexpr std::string_view needsScreenRecording = "needs-screen-recording";
inline constexpr std::string_view needsAccessibility = "needs-accessibility";
// Defined for a missing video encoder; nothing here produces it.
inline constexpr std::string_view needsVideoEncoder = "needs-video-encoder";
// Produced by the controller when it asked for capture and the answer named another service.
inline constexpr std::string_view helperOutdated = "helper-outdated";

}  // namespace Unavailable

}  // namespace tunnel::TunnelService

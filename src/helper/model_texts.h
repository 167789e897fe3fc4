#pragma once

// The application model's texts and symbols: the status line, the menu-bar symbol, the
// event lines and problems, each in the language chosen when it is asked for, and the
// check of the signaling server's address.

#include <optional>
#include <string>

#include "platform/url.h"
#include "tunnel/host/tunnel_host_status.h"

namespace helper::model_texts {

std::string notStarted();
std::string invalidServerAddress();

// The status line: connecting, online, the other copy's text for exactly "replaced", else
// "Offline: " and the reason as it stands.
std::string statusText(const tunnel::TunnelHostStatus& status);
// "bell.badge" while requests wait; "display.trianglebadge.exclamationmark" offline;
// "display.and.arrow.down" online with connections; else "display".
std::string menuSymbol(const tunnel::TunnelHostStatus& status, bool hasRequests, bool hasConnections);

std::string declined(const std::string& name);
std::string expired(const std::string& name);
std::string needsAccessibility();
std::string needsScreenRecording();
std::string connected(const std::string& name);
std::string connectedHighPerformance(const std::string& name);
std::string screenSharingOff(const std::string& name);
std::string disconnected(const std::string& name);
std::string paired(const std::string& name);
// `reason` as the store gave it, in the system's words.
std::string pairingNotSaved(const std::string& name, const std::string& reason);
std::string loginItemFailed(const std::string& description);

// The signaling address as the host may use it: blanks (spaces and tabs, not line breaks)
// trimmed from both ends, the scheme exactly "wss" or "ws", and a host; none otherwise.
std::optional<platform::Url> signalingAddress(const std::string& text);

}  // namespace helper::model_texts

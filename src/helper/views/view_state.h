#pragma once

// What the windows and the menu show, as plain values: a copy of the model's published
// state, and the content each view derives from it at a given time. The views draw only
// this, so every state can be rendered and checked without a host.

#include <QUuid>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/host/tunnel_host_status.h"

namespace helper {

class HelperModel;

struct ViewState {
  struct Connection {
    QUuid id;
    std::string deviceName;
    bool relayed = false;
  };
  struct Paired {
    std::string deviceID;
    std::string name;
    bool acceptsAutomatically = false;
  };

  tunnel::TunnelHostStatus status = tunnel::TunnelHostStatus::connecting();
  std::string statusText;
  std::string menuSymbol = "display";
  std::optional<bool> screenSharingOn;
  std::size_t requestCount = 0;
  std::vector<Connection> connections;
  // The invitation's link as text; seconds since 1970 for both deadlines.
  std::optional<std::string> invitationLink;
  std::optional<double> invitationExpires;
  std::optional<std::string> codeDigits;
  std::optional<std::string> codeFormatted;
  std::optional<double> codeExpires;
  bool preparingCode = false;
  std::optional<Paired> lastPaired;
  bool screenRecordingAllowed = false;
  bool inputControlAllowed = false;
  std::string computerName;
  std::string version;
};

// The model's published state as the views read it. On the GUI thread.
ViewState viewStateOf(const HelperModel& model);

// Whole seconds from `now` to `expires`, rounded up; 0 once it has passed.
long countdownSeconds(double now, double expires);
// "m:ss" of the whole seconds from `now` to `date`, the fraction cut off; "0:00" once past.
std::string remainingTime(double now, double date);

// One entry of the tray menu, top to bottom; dividers carry no text.
struct MenuEntry {
  enum class Kind { title, status, warning, requests, connection, divider, openMain, pair, quit, version };
  Kind kind;
  std::string symbol;
  std::string text;
  bool enabled = true;
  // For a connection's row: the connection its button ends.
  QUuid connection = {};
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
std::vector<MenuEntry> menuEntries(const ViewState& state);

// One line of the main window's status and permission sections.
struct StatusRowContent {
  enum class Tone { secondary, green, orange, red };
  std::string title;
  std::string value;
  Tone tone;
  std::string symbol;
  // The button's title; empty for none.
  std::string action;
  friend bool operator==(const StatusRowContent&, const StatusRowContent&) = default;
};
// Server, Screen Sharing and remote connection.
std::vector<StatusRowContent> statusRows(const ViewState& state);
// Screen Recording and Accessibility.
std::vector<StatusRowContent> permissionRows(const ViewState& state);

// The pairing window's content at `now`.
struct PairingContent {
  enum class Code { shown, preparing, unavailable };
  enum class Link { shown, placeholder };
  bool confirmation = false;
  Code code = Code::unavailable;
  // The code block's text when shown, else the indicator's or the unavailable text.
  std::string codeText;
  std::string codeCountdown;
  bool newCodeEnabled = false;
  Link link = Link::placeholder;
  // The link's countdown when shown, else the placeholder's text.
  std::string linkText;
  bool showNewCodeEnabled = false;
  friend bool operator==(const PairingContent&, const PairingContent&) = default;
};
PairingContent pairingContent(const ViewState& state, double now);

}  // namespace helper

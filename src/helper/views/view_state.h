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
  struct Request {
    QUuid id;
    std::string deviceName;
  };
  struct Connection {
    QUuid id;
    std::string deviceName;
    bool relayed = false;
    bool highPerformance = false;
    // Seconds since 1970.
    double started = 0;
  };
  struct Paired {
    std::string deviceID;
    std::string name;
    bool acceptsAutomatically = false;
  };
  // A paired device as its row shows it; dates in seconds since 1970.
  struct Device {
    std::string deviceID;
    std::string name;
    double pairedAt = 0;
    std::optional<double> lastConnected;
    bool acceptsAutomatically = false;
    // The route of its first live connection, while it has one.
    std::optional<bool> connectedRelayed;
  };

  tunnel::TunnelHostStatus status = tunnel::TunnelHostStatus::connecting();
  std::string statusText;
  std::string menuSymbol = "display";
  std::optional<bool> screenSharingOn;
  std::size_t requestCount = 0;
  std::vector<Request> requests;
  std::vector<Connection> connections;
  std::vector<Device> devices;
  std::optional<std::string> lastEvent;
  std::optional<std::string> problem;
  bool launchAtLogin = false;
  bool quitOnClose = false;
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

// How long a connection started at `started` has lasted at `now`: seconds below a minute,
// minutes below an hour, then hours and minutes.
std::string duration(double now, double started);

// The main window's lower sections, each compared as a whole so that only a section whose
// content changed is built again.
struct RequestRowContent {
  QUuid id;
  std::string text;
  friend bool operator==(const RequestRowContent&, const RequestRowContent&) = default;
};
std::vector<RequestRowContent> requestRows(const ViewState& state);

struct ConnectionRowContent {
  QUuid id;
  std::string name;
  // Mode, route and duration.
  std::string detail;
  friend bool operator==(const ConnectionRowContent&, const ConnectionRowContent&) = default;
};
std::vector<ConnectionRowContent> connectionRows(const ViewState& state, double now);

struct DeviceRowContent {
  std::string deviceID;
  std::string name;
  std::string state;
  // The state line is green while the device is connected.
  bool connected = false;
  bool acceptsAutomatically = false;
  friend bool operator==(const DeviceRowContent&, const DeviceRowContent&) = default;
};
std::string deviceState(const ViewState::Device& device);
std::vector<DeviceRowContent> deviceRows(const ViewState& state);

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

#include "helper/views/view_state.h"

#include <QSysInfo>

#include <cmath>
#include <cstdio>

#include "helper/helper_model.h"
#include "helper/helper_store.h"
#include "helper/helper_settings.h"
#include "helper/views/interface_texts.h"
#include "helper/views/locale_dates.h"

namespace helper {

using interface_texts::Key;
using interface_texts::text;
using Case = tunnel::TunnelHostStatus::Case;

ViewState viewStateOf(const HelperModel& model) {
  ViewState state;
  state.status = model.status();
  state.statusText = model.statusText();
  state.menuSymbol = model.menuSymbol();
  state.screenSharingOn = model.screenSharingOn();
  state.requestCount = model.requests().size();
  for (const auto& request : model.requests()) state.requests.push_back({request.id, request.device.name});
  for (const auto& connection : model.connections()) {
    state.connections.push_back(
        {connection.id, connection.deviceName, connection.relayed, connection.highPerformance, connection.started});
  }
  const HelperStore& store = model.store();
  for (const auto& device : model.paired()) {
    ViewState::Device row{device.deviceID, device.name, device.pairedAt.secondsSince1970(), std::nullopt,
                          model.autoAccept().contains(device.deviceID), std::nullopt};
    if (const auto last = store.lastConnected(device.deviceID)) row.lastConnected = last->secondsSince1970();
    if (const LiveConnection* live = model.isConnected(device)) row.connectedRelayed = live->relayed;
    state.devices.push_back(std::move(row));
  }
  state.lastEvent = model.lastEvent();
  state.problem = model.problem();
  state.launchAtLogin = model.launchAtLogin();
  state.quitOnClose = model.quitOnClose();
  if (model.invitation()) state.invitationLink = model.invitation()->link().text();
  state.invitationExpires = model.invitationExpires();
  if (model.pairingCode()) {
    state.codeDigits = model.pairingCode()->digits();
    state.codeFormatted = model.pairingCode()->formatted();
  }
  state.codeExpires = model.pairingCodeExpires();
  state.preparingCode = model.preparingPairingCode();
  if (const auto& device = model.lastPaired()) {
    state.lastPaired = ViewState::Paired{device->deviceID, device->name, model.autoAccept().contains(device->deviceID)};
  }
  state.screenRecordingAllowed = model.screenRecordingAllowed();
  state.inputControlAllowed = model.inputControlAllowed();
  state.computerName = QSysInfo::machineHostName().toStdString();
  state.version = helperVersion();
  return state;
}

long countdownSeconds(double now, double expires) {
  const double left = std::ceil(expires - now);
  return left > 0 ? static_cast<long>(left) : 0;
}

std::string remainingTime(double now, double date) {
  const double left = std::trunc(date - now);
  const long seconds = left > 0 ? static_cast<long>(left) : 0;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%ld:%02ld", seconds / 60, seconds % 60);
  return buffer;
}

std::vector<MenuEntry> menuEntries(const ViewState& state) {
  using Kind = MenuEntry::Kind;
  std::vector<MenuEntry> entries;
  const bool online = state.status.kind == Case::online;
  entries.push_back({Kind::title, "", text(Key::mainTitle)});
  const char* statusSymbol = state.status.kind == Case::online    ? "checkmark.circle.fill"
                             : state.status.kind == Case::offline ? "xmark.circle.fill"
                                                                  : "arrow.triangle.2.circlepath";
  entries.push_back({Kind::status, statusSymbol, state.statusText});
  if (state.screenSharingOn == false) {
    entries.push_back({Kind::warning, "exclamationmark.triangle.fill", text(Key::screenSharingOff)});
  }
  if (state.requestCount > 0) {
    entries.push_back({Kind::requests, "bell.badge.fill", interface_texts::requestCount(state.requestCount)});
  }
  if (!state.connections.empty()) {
    entries.push_back({Kind::divider, "", ""});
    for (const auto& connection : state.connections) {
      entries.push_back({Kind::connection, "iphone", interface_texts::connectionRow(connection.deviceName, connection.relayed),
                         true, connection.id});
    }
  }
  entries.push_back({Kind::divider, "", ""});
  entries.push_back({Kind::openMain, "macwindow", text(Key::openHelper)});
  entries.push_back({Kind::pair, "qrcode", text(Key::pairDevice), online});
  entries.push_back({Kind::divider, "", ""});
  entries.push_back({Kind::quit, "", text(Key::quit)});
  entries.push_back({Kind::version, "", interface_texts::version(state.version)});
  return entries;
}

std::vector<StatusRowContent> statusRows(const ViewState& state) {
  using Tone = StatusRowContent::Tone;
  std::vector<StatusRowContent> rows;
  switch (state.status.kind) {
    case Case::connecting:
      rows.push_back({text(Key::server), text(Key::serverConnecting), Tone::secondary, "arrow.triangle.2.circlepath", ""});
      break;
    case Case::online:
      rows.push_back({text(Key::server), text(Key::serverOnline), Tone::green, "checkmark.circle.fill", ""});
      break;
    case Case::offline:
      rows.push_back({text(Key::server), state.statusText, Tone::red, "xmark.circle.fill", ""});
      break;
  }
  if (!state.screenSharingOn) {
    rows.push_back({text(Key::screenSharing), text(Key::checking), Tone::secondary, "rectangle.on.rectangle", ""});
  } else if (*state.screenSharingOn) {
    rows.push_back({text(Key::screenSharing), text(Key::screenSharingOn), Tone::green, "rectangle.on.rectangle", ""});
  } else {
    rows.push_back({text(Key::screenSharing), text(Key::screenSharingOffRow), Tone::orange,
                    "exclamationmark.triangle.fill", text(Key::openSharingSettings)});
  }
  if (state.connections.empty()) {
    rows.push_back({text(Key::remoteConnection), text(Key::noDeviceConnected), Tone::secondary, "iphone.slash", ""});
  } else {
    rows.push_back({text(Key::remoteConnection), interface_texts::connectedCount(state.connections.size()), Tone::green,
                    "iphone.radiowaves.left.and.right", ""});
  }
  return rows;
}

std::vector<StatusRowContent> permissionRows(const ViewState& state) {
  using Tone = StatusRowContent::Tone;
  const auto row = [](Key title, bool allowed) {
    return allowed ? StatusRowContent{text(title), text(Key::allowed), Tone::green, "checkmark.circle.fill", ""}
                   : StatusRowContent{text(title), text(Key::notAllowed), Tone::orange, "exclamationmark.triangle.fill",
                                      text(Key::allow)};
  };
  return {row(Key::screenRecording, state.screenRecordingAllowed), row(Key::accessibility, state.inputControlAllowed)};
}

std::string duration(double now, double started) {
  const double whole = std::trunc(now - started);
  const long s = whole > 0 ? static_cast<long>(whole) : 0;
  if (s <= 59) return interface_texts::seconds(s);
  if (s <= 3599) return interface_texts::minutes(s / 60);
  return interface_texts::hoursAndMinutes(s / 3600, s % 3600 / 60);
}

std::vector<RequestRowContent> requestRows(const ViewState& state) {
  std::vector<RequestRowContent> rows;
  for (const auto& request : state.requests) rows.push_back({request.id, interface_texts::wantsToConnect(request.deviceName)});
  return rows;
}

std::vector<ConnectionRowContent> connectionRows(const ViewState& state, double now) {
  std::vector<ConnectionRowContent> rows;
  for (const auto& connection : state.connections) {
    rows.push_back({connection.id, connection.deviceName,
                    interface_texts::connectionDetail(connection.highPerformance, connection.relayed,
                                                      duration(now, connection.started))});
  }
  return rows;
}

std::string deviceState(const ViewState::Device& device) {
  if (device.connectedRelayed) return interface_texts::deviceConnected(*device.connectedRelayed);
  if (!device.lastConnected) return interface_texts::neverConnected(mediumDate(device.pairedAt));
  return interface_texts::lastConnected(mediumDateAndTime(*device.lastConnected));
}

std::vector<DeviceRowContent> deviceRows(const ViewState& state) {
  std::vector<DeviceRowContent> rows;
  for (const auto& device : state.devices) {
    rows.push_back({device.deviceID, device.name, deviceState(device), device.connectedRelayed.has_value(),
                    device.acceptsAutomatically});
  }
  return rows;
}

PairingContent pairingContent(const ViewState& state, double now) {
  PairingContent content;
  const bool online = state.status.kind == Case::online;
  if (state.lastPaired) {
    content.confirmation = true;
    return content;
  }
  if (state.codeFormatted && state.codeExpires && *state.codeExpires > now) {
    content.code = PairingContent::Code::shown;
    content.codeText = *state.codeFormatted;
    content.codeCountdown = interface_texts::codeCountdown(remainingTime(now, *state.codeExpires));
  } else if (state.preparingCode) {
    content.code = PairingContent::Code::preparing;
    content.codeText = text(Key::preparingCode);
  } else {
    content.codeText = text(Key::codeUnavailable);
  }
  content.newCodeEnabled = online && !state.preparingCode;
  if (state.invitationLink && state.invitationExpires && *state.invitationExpires > now) {
    content.link = PairingContent::Link::shown;
    content.linkText = interface_texts::linkCountdown(remainingTime(now, *state.invitationExpires));
  } else {
    content.linkText = text(online ? Key::codeExpired : Key::waitingForServer);
  }
  content.showNewCodeEnabled = online;
  return content;
}

}  // namespace helper

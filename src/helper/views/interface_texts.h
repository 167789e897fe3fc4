#pragma once

// The windows' and the menu's texts, one table under stable keys with an English and a
// Chinese form each, and the few texts made of a value and words around it. The language is
// chosen at each call, as the model's texts choose it; texts naming the Mac speak of this
// computer and its desktop instead.

#include <string>

namespace helper::interface_texts {

enum class Key {
  // Window titles.
  mainTitle,
  pairingTitle,
  requestTitle,
  // The request window.
  requestExplanation,
  requestRemember,
  decline,
  accept,
  // The pairing window.
  pairController,
  enterCode,
  copyCode,
  preparingCode,
  codeUnavailable,
  generateNewCode,
  pairingHint,
  copied,
  copyLink,
  showNewCode,
  codeExpired,
  waitingForServer,
  pairedSelect,
  acceptDeviceAutomatically,
  acceptDeviceExplanation,
  done,
  // The menu.
  screenSharingOff,
  openHelper,
  pairDevice,
  quit,
  relay,
  direct,
  disconnect,
  // The main window's header, status and permissions.
  pairDeviceButton,
  unknownComputer,
  statusSection,
  permissionsSection,
  server,
  serverConnecting,
  serverOnline,
  screenSharing,
  checking,
  screenSharingOn,
  screenSharingOffRow,
  openSharingSettings,
  remoteConnection,
  noDeviceConnected,
  serverNote,
  screenRecording,
  accessibility,
  allowed,
  notAllowed,
  allow,
  permissionsNote,
  // The main window's connections, paired devices and options.
  connectionsSection,
  noConnection,
  highPerformance,
  standard,
  relayRoute,
  directRoute,
  devicesSection,
  noDevice,
  acceptAutomaticallyNote,
  acceptAutomatically,
  remove,
  removeMessage,
  cancel,
  optionsSection,
  runAtLogin,
  runAtLoginDetail,
  quitOnClose,
  quitOnCloseDetail,
};

std::string text(Key key);

// "<name> wants to control this computer".
std::string requestHeadline(const std::string& name);
// "Declined automatically in <n> s".
std::string requestCountdown(long seconds);
// "One use · expires in <time>".
std::string codeCountdown(const std::string& time);
// "Works once · expires in <time>".
std::string linkCountdown(const std::string& time);
// "Paired with <name>", without final punctuation.
std::string pairedWith(const std::string& name);
// "<n> connection request(s)".
std::string requestCount(std::size_t count);
// "<name> · relay" or "<name> · direct".
std::string connectionRow(const std::string& name, bool relayed);
// "This computer: <name>".
std::string thisComputer(const std::string& name);
// "<n> connected, peer to peer".
std::string connectedCount(std::size_t count);
// "<name> wants to connect".
std::string wantsToConnect(const std::string& name);
// "<mode> · <route> · connected for <duration>".
std::string connectionDetail(bool highPerformance, bool relayed, const std::string& duration);
// "<n> s", "<n> min", "<h> h <m> min".
std::string seconds(long seconds);
std::string minutes(long minutes);
std::string hoursAndMinutes(long hours, long minutes);
// A device's state line: "Connected · relay", or when it has never connected "Not connected
// yet · paired <date>", else "Not connected · last connected <date and time>".
std::string deviceConnected(bool relayed);
std::string neverConnected(const std::string& pairedDate);
std::string lastConnected(const std::string& dateAndTime);
// "Remove <name>?".
std::string removeTitle(const std::string& name);
// "Version <version>".
std::string version(const std::string& version);

}  // namespace helper::interface_texts

#pragma once

// The helper's tray icon and its menu. The icon is the model's menu symbol; the menu holds
// the title, the status line, the Screen Sharing warning, the waiting requests, a row per
// live connection with its Disconnect entry, and the entries that open the main window,
// start pairing and quit, then the version. Where the desktop has no tray yet, the icon is
// shown as soon as one appears: an XEmbed tray host announcing itself on the display, or a
// StatusNotifierItem host on the session bus.

#include <QMenu>
#include <QObject>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/views/view_state.h"

namespace platform {
class StatusNotifierWatch;
namespace x11 {
class TrayManagerWatch;
}
}  // namespace platform

namespace helper {

struct TrayActions {
  std::function<void()> showRequests;
  std::function<void(const QUuid& connection)> disconnect;
  std::function<void()> showMain;
  std::function<void()> showPairing;
  std::function<void()> quit;
};

// Fills `menu` with `entries`; every earlier action goes.
void fillMenu(QMenu& menu, const std::vector<MenuEntry>& entries, const TrayActions& actions);

// The icon's tool tip showing `text` as its characters. Over an XEmbed tray Qt shows it in a
// tool tip of its own, which draws a text that looks like markup as markup; a StatusNotifierItem
// host is sent it as a title, which is plain text.
QString trayToolTip(const std::string& text, bool statusNotifier);

class TrayMenu : public QObject {
  Q_OBJECT

 public:
  explicit TrayMenu(TrayActions actions, QObject* parent = nullptr);
  ~TrayMenu() override;

  void show(const ViewState& state);
  // Filled with the latest entries as it opens.
  QMenu& menu() { return menu_; }
  // None until a tray host has been seen.
  QSystemTrayIcon* icon() { return icon_.get(); }

 private:
  void watchForTray();
  void dock();
  void refill();

  TrayActions actions_;
  QMenu menu_;
  // Made once a tray host is there: Qt decides when it makes its first icon, once for the
  // process, whether icons go to a StatusNotifierItem host, and an icon made before that
  // host came would never reach it.
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<platform::x11::TrayManagerWatch> trayManager_;
  std::unique_ptr<QSocketNotifier> trayManagerNotifier_;
  std::unique_ptr<platform::StatusNotifierWatch> notifierHost_;
  bool dockQueued_ = false;
  // Known from the first look for a tray on: whether Qt sends the icon to a StatusNotifierItem
  // host rather than an XEmbed tray.
  std::optional<bool> statusNotifier_;
  std::string symbol_;
  std::string toolTip_;
  // The entries the menu shows, and those the model's state asks for.
  std::vector<MenuEntry> shown_;
  std::vector<MenuEntry> wanted_;
};

}  // namespace helper

#pragma once

// The helper's tray icon and its menu. The icon is the model's menu symbol; the menu holds
// the title, the status line, the Screen Sharing warning, the waiting requests, a row per
// live connection with its Disconnect entry, and the entries that open the main window,
// start pairing and quit, then the version. Where the desktop has no tray yet, the icon is
// shown as soon as one appears.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>

#include "helper/views/view_state.h"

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

class TrayMenu : public QObject {
  Q_OBJECT

 public:
  explicit TrayMenu(TrayActions actions, QObject* parent = nullptr);

  void show(const ViewState& state);
  // Filled with the latest entries as it opens.
  QMenu& menu() { return menu_; }
  QSystemTrayIcon& icon() { return icon_; }

 private:
  void watchForTray();
  void refill();

  TrayActions actions_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  QTimer trayWatch_;
  std::string symbol_;
  // The entries the menu shows, and those the model's state asks for.
  std::vector<MenuEntry> shown_;
  std::vector<MenuEntry> wanted_;
};

}  // namespace helper

// zezudazudo-helper-gallery <folder>: renders the request window, the pairing window, the
// main window and the tray menu in each of their states to PNG files in <folder>, without a
// host, in the language the environment chooses. For looking at the views, on any Qt
// platform.

#include <QApplication>
#include <QDir>
#include <QUuid>

#include <cstdio>
#include <string>

#include "helper/views/main_window.h"
#include "helper/views/pairing_window.h"
#include "helper/views/request_window.h"
#include "helper/views/tray_menu.h"

namespace {

using helper::ViewState;
using Status = tunnel::TunnelHostStatus;

constexpr double kNow = 1'800'000'000;
constexpr const char* kLink =
    "zezudazudo://pair?v=1&s=wss%3A%2F%2Fsignal.example%2Fzezudazudo%2Fsignal&a=AAAA&t=BBBB&u=CCCC&n=Office&p=mac";

bool save(QWidget& widget, const QDir& folder, const QString& name) {
  widget.adjustSize();
  const QString path = folder.filePath(name + ".png");
  if (!widget.grab().save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

ViewState base(Status status, const char* statusText) {
  ViewState state;
  state.status = std::move(status);
  state.statusText = statusText;
  state.version = "1.0 (42)";
  state.screenSharingOn = true;
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: zezudazudo-helper-gallery <folder>\n");
    return 2;
  }
  QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.mkpath(".")) {
    std::fprintf(stderr, "cannot make %s\n", argv[1]);
    return 1;
  }
  bool ok = true;
  const auto clock = [] { return kNow; };

  for (const auto& [name, seconds] : {std::pair{"request-57", 57.0}, std::pair{"request-expired", -3.0}}) {
    helper::RequestWindow request("Anna's MacBook Pro", kNow + seconds, clock, [](bool, bool) {});
    ok &= save(request, folder, name);
  }

  const ViewState online = base(Status::online(), "Online — paired devices can connect");
  struct PairingState {
    const char* name;
    ViewState state;
  };
  ViewState shown = online;
  shown.invitationLink = kLink;
  shown.invitationExpires = kNow + 600;
  shown.codeDigits = "123456789";
  shown.codeFormatted = "123 456 789";
  shown.codeExpires = kNow + 179.5;
  ViewState preparing = shown;
  preparing.codeFormatted.reset();
  preparing.codeExpires.reset();
  preparing.preparingCode = true;
  ViewState expired = online;
  ViewState waiting = base(Status::connecting(), "Connecting to the server…");
  ViewState paired = online;
  paired.lastPaired = ViewState::Paired{"device-1", "Anna's MacBook Pro", true};
  for (const auto& [name, state] : {PairingState{"pairing-shown", shown}, PairingState{"pairing-preparing", preparing},
                                    PairingState{"pairing-expired", expired}, PairingState{"pairing-waiting", waiting},
                                    PairingState{"pairing-paired", paired}}) {
    helper::PairingWindow window(clock, {});
    window.show(state);
    ok &= save(window, folder, name);
  }

  ViewState busy = online;
  busy.menuSymbol = "bell.badge";
  busy.requestCount = 1;
  busy.connections = {{QUuid::createUuid(), "Anna's MacBook Pro", false}, {QUuid::createUuid(), "Office iPad", true}};
  ViewState offline = base(Status::offline("The signaling server closed the connection"),
                           "Offline: The signaling server closed the connection");
  offline.screenSharingOn = false;
  for (const auto& [name, state] : {PairingState{"menu-online", online}, PairingState{"menu-busy", busy},
                                    PairingState{"menu-offline", offline}, PairingState{"menu-connecting", waiting}}) {
    QMenu menu;
    helper::fillMenu(menu, helper::menuEntries(state), {});
    ok &= save(menu, folder, name);
  }
  ViewState serving = busy;
  serving.screenRecordingAllowed = true;
  serving.inputControlAllowed = true;
  serving.computerName = "office-desktop";
  serving.requests = {{QUuid::createUuid(), "Anna's MacBook Pro"}, {QUuid::createUuid(), "王小明的 iPad"}};
  serving.requestCount = serving.requests.size();
  serving.connections = {{QUuid::createUuid(), "Anna's MacBook Pro", false, false, kNow - 59},
                         {QUuid::createUuid(), "Office iPad", true, true, kNow - 3661}};
  serving.devices = {{"device-1", "Anna's MacBook Pro", kNow - 86400 * 30, kNow - 600, true, false},
                     {"device-2", "Office iPad", kNow - 86400 * 2, std::nullopt, false, true},
                     {"device-3", "王小明的 iPad", kNow - 86400 * 400, std::nullopt, false, std::nullopt},
                     {"device-4", "Spare iPhone", kNow - 86400 * 9, kNow - 86400 * 3 - 4000, false, std::nullopt}};
  serving.lastEvent = "Anna's MacBook Pro connected";
  serving.launchAtLogin = true;
  ViewState troubled = offline;
  troubled.problem = "Could not turn on Run at login: the autostart folder is read-only";
  troubled.lastEvent = "Paired with Office iPad";
  for (const auto& [name, state] : {PairingState{"main-online", serving}, PairingState{"main-offline", troubled},
                                    PairingState{"main-connecting", waiting}}) {
    helper::MainWindow window(clock, {});
    window.show(state);
    // Tall enough for every section, which the window itself scrolls through.
    window.resize(560, 1500);
    const QString path = folder.filePath(QString(name) + ".png");
    ok &= window.grab().save(path);
  }
  return ok ? 0 : 1;
}

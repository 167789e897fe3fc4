/*
 * Builds sample view states by hand and passes a view for each to the visitor, with no model or
 * host behind it. The states grow from one another by copying: a base gives the online state, that
 * gives the busy one, and that the full main window, so a change to an early state reaches the
 * later ones copied from it. Each view is made on the stack, filled, visited and destroyed before
 * the next, first the requests, then pairing, menus, main windows and removal confirmations. A
 * QApplication must exist before the first widget is made.
 */
#include "helper/views/gallery_views.h"

#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QUuid>

#include <string>
#include <tuple>
#include <utility>

#include "helper/views/main_window.h"
#include "helper/views/pairing_window.h"
#include "helper/views/request_window.h"
#include "helper/views/tray_menu.h"

namespace helper::gallery {
namespace {

using Status = tunnel::TunnelHostStatus;

// Seconds, like the times set from it below. The views get a clock that stands still here, so the
// time left or gone by does not depend on when the gallery runs.
constexpr double kNow = 1'800'000'000;
// Names as long as a device may choose, one of words and one of a single word, and the
// longest name a computer's host may have.
constexpr const char* kLongName =
    "Anna's very long MacBook Pro that she named after every room of the house she grew up in";
// Without a space there is no gap between words at which a line could break.
constexpr const char* kLongWord = "AnnasMacBookProThatSheNamedAfterEveryRoomOfTheHouseSheGrewUpInLongAgoInTheNorth";
// 64 characters, the limit Linux sets for a host name.
constexpr const char* kLongComputer = "office-desktop-in-the-third-floor-meeting-room-by-the-windows-42";
constexpr const char* kLink =
    "zezudazudo://pair?v=1&s=wss%3A%2F%2Fsignal.example%2Fzezudazudo%2Fsignal&a=AAAA&t=BBBB&u=CCCC&n=Office&p=mac";

// The text is not derived from the status, so the caller must keep the two in step: the offline
// state below gives its reason in both.
ViewState base(Status status, const char* statusText) {
  ViewState state;
  state.status = std::move(status);
  state.statusText = statusText;
  state.version = "1.0 (42)";
  state.screenSharingOn = true;
  return state;
}

// The name reaches the visitor with the view, and the gallery makes its picture's file name of it:
// "menu-busy" becomes menu-busy.png.
struct Named {
  const char* name;
  ViewState state;
};

}  // namespace

void forEachView(const std::function<void(const QString& name, QWidget& view)>& visit) {
  const auto clock = [] { return kNow; };

  // The seconds are the time left: 57 ahead of the clock, or 3 past it for the expired request.
  // They are written as doubles because all tuples in the list must have one type; a plain -3
  // would not compile.
  for (const auto& [name, device, seconds] : {std::tuple{"request-57", "Anna's MacBook Pro", 57.0},
                                              std::tuple{"request-expired", "Anna's MacBook Pro", -3.0},
                                              std::tuple{"request-long-name", kLongWord, 57.0}}) {
    RequestWindow request(device, kNow + seconds, clock, [](bool, bool) {});
    visit(name, request);
  }

  const ViewState online = base(Status::online(), "Online — paired devices can connect");
  ViewState shown = online;
  shown.invitationLink = kLink;
  shown.invitationExpires = kNow + 600;
  shown.codeDigits = "123456789";
  shown.codeFormatted = "123 456 789";
  // Half a second short of three minutes, so the time left, 2:59.5, is not a whole number of
  // seconds.
  shown.codeExpires = kNow + 179.5;
  ViewState preparing = shown;
  preparing.codeFormatted.reset();
  preparing.codeExpires.reset();
  preparing.preparingCode = true;
  // The code's three minutes are over while the link still works.
  ViewState codeGone = shown;
  codeGone.codeExpires = kNow - 1;
  // An expired invitation has neither link nor code in the state, unlike codeGone, which keeps its
  // code with a time one second past.
  ViewState expired = online;
  ViewState waiting = base(Status::connecting(), "Connecting to the server…");
  ViewState paired = online;
  paired.lastPaired = ViewState::Paired{"device-1", "Anna's MacBook Pro", true};
  ViewState pairedLong = online;
  pairedLong.lastPaired = ViewState::Paired{"device-1", kLongWord, false};
  for (const auto& [name, state] :
       {Named{"pairing-shown", shown}, Named{"pairing-preparing", preparing},
        Named{"pairing-code-unavailable", codeGone}, Named{"pairing-expired", expired},
        Named{"pairing-waiting", waiting}, Named{"pairing-paired", paired}, Named{"pairing-paired-long-name", pairedLong}}) {
    PairingWindow window(clock, {});
    window.show(state);
    visit(name, window);
  }

  ViewState busy = online;
  busy.menuSymbol = "bell.badge";
  // The count is a field of its own; the menu states carry it without a list of requests.
  busy.requestCount = 1;
  busy.connections = {{QUuid::createUuid(), "Anna's MacBook Pro", false}, {QUuid::createUuid(), "Office iPad", true}};
  ViewState offline = base(Status::offline("The signaling server closed the connection"),
                           "Offline: The signaling server closed the connection");
  offline.screenSharingOn = false;
  // A tab in a name, which a menu would take for the start of a shortcut's column.
  ViewState busyLong = busy;
  busyLong.connections = {{QUuid::createUuid(), kLongName, false},
                          {QUuid::createUuid(), kLongWord, true},
                          {QUuid::createUuid(), "Office\tiPad", false}};
  for (const auto& [name, state] : {Named{"menu-online", online}, Named{"menu-busy", busy},
                                    Named{"menu-offline", offline}, Named{"menu-connecting", waiting},
                                    Named{"menu-long-names", busyLong}}) {
    QMenu menu;
    fillMenu(menu, menuEntries(state), {});
    visit(name, menu);
  }

  ViewState serving = busy;
  // The online status and the menu symbol come along from busy; the lists are filled anew for the
  // main window.
  serving.screenRecordingAllowed = true;
  serving.inputControlAllowed = true;
  serving.computerName = "office-desktop";
  serving.requests = {{QUuid::createUuid(), "Anna's MacBook Pro"}, {QUuid::createUuid(), "王小明的 iPad"}};
  // Must follow the list it counts: 2 here, in place of the 1 copied from busy.
  serving.requestCount = serving.requests.size();
  // Ages on either side of the larger units: 59 s is just short of a minute, 3661 s is an hour, a
  // minute and a second.
  serving.connections = {{QUuid::createUuid(), "Anna's MacBook Pro", false, false, kNow - 59},
                         {QUuid::createUuid(), "Office iPad", true, true, kNow - 3661}};
  // 86400 s make a day, so the first times lie 30, 2, 400 and 9 days back. The second time is
  // optional, and the last flag occurs as false, true and unset. The removal views below find
  // their rows by these device IDs.
  serving.devices = {{"device-1", "Anna's MacBook Pro", kNow - 86400 * 30, kNow - 600, true, false},
                     {"device-2", "Office iPad", kNow - 86400 * 2, std::nullopt, false, true},
                     {"device-3", "王小明的 iPad", kNow - 86400 * 400, std::nullopt, false, std::nullopt},
                     {"device-4", "Spare iPhone", kNow - 86400 * 9, kNow - 86400 * 3 - 4000, false, std::nullopt}};
  serving.lastEvent = "Anna's MacBook Pro connected";
  serving.launchAtLogin = true;
  ViewState troubled = offline;
  troubled.problem = "Could not turn on Run at login: the autostart folder is read-only";
  troubled.lastEvent = "Paired with Office iPad";
  // Before the first probe of Screen Sharing has answered.
  ViewState starting = waiting;
  // The base sets this to true, so it has to be cleared; unset is a third state beside on and off.
  starting.screenSharingOn.reset();
  ViewState servingLong = serving;
  servingLong.computerName = kLongComputer;
  servingLong.requests = {{QUuid::createUuid(), kLongName}, {QUuid::createUuid(), kLongWord}};
  servingLong.requestCount = servingLong.requests.size();
  servingLong.connections = {{QUuid::createUuid(), kLongName, false, false, kNow - 59},
                             {QUuid::createUuid(), kLongWord, true, true, kNow - 3661}};
  servingLong.devices = {{"device-1", kLongName, kNow - 86400 * 30, kNow - 600, true, false},
                         {"device-2", kLongWord, kNow - 86400 * 2, std::nullopt, false, true}};
  servingLong.lastEvent = std::string(kLongWord) + " connected";
  for (const auto& [name, state] : {Named{"main-online", serving}, Named{"main-offline", troubled},
                                    Named{"main-connecting", starting}, Named{"main-long-names", servingLong}}) {
    MainWindow window(clock, {});
    window.show(state);
    visit(name, window);
  }

  // The removal of the first device, and of the one whose name is a single word.
  for (const auto& [name, state, device] : {std::tuple{"main-remove", serving, "device-1"},
                                            std::tuple{"main-remove-long-name", servingLong, "device-2"}}) {
    MainWindow window(clock, {});
    window.show(state);
    // The object names "device" and "remove" and the property "deviceID" must match what the main
    // window gives its rows.
    for (QWidget* row : window.findChildren<QWidget*>("device")) {
      // click() runs the button's handlers before it returns, so the confirmation has to open
      // without an event loop of its own; otherwise the visit below would wait for someone to
      // answer it.
      if (row->property("deviceID").toString() == QLatin1String(device)) row->findChild<QPushButton*>("remove")->click();
    }
    // The box is looked up as a child of the window, so it is visited while that lives. If no row
    // has the ID, there is no box and the view is left out.
    if (auto* confirmation = window.findChild<QMessageBox*>("removalConfirmation")) {
      visit(name, *confirmation);
      // Closed with Cancel, so that the removal is not confirmed.
      confirmation->done(QMessageBox::Cancel);
    }
  }
}

}  // namespace helper::gallery

// The main window's lower half under the offscreen platform, in English and in Chinese: the
// durations at their boundaries, the connection and device lines, the dates in the region's
// styles, which sections and notes show for which state, the switches, and the removal that
// asks first.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include "helper/views/interface_texts.h"
#include "helper/views/locale_dates.h"
#include "helper/views/main_window.h"
#include "helper/views/view_state.h"
#include "unit/helper/environment_guard.h"

// Named apart from the other view tests, with which this file may share one unit.
namespace helper::main_window_test {
namespace {

using helper::testing::EnvironmentGuard;

// 2026-01-05 15:04:00 UTC.
constexpr double kJan5 = 1767625440;
// Ten days after kJan5, so 2026-01-15 15:04 UTC. Connection lengths are measured back from here,
// while the device dates are counted from kJan5.
constexpr double kNow = kJan5 + 86400 * 10;

// The tests change the language through the environment in the middle of a test and expect the
// next text call to follow, so the texts must read the variables afresh and not keep the first
// answer.
class MainWindowTest : public ::testing::Test {
 protected:
  // Clears what the machine running the tests may have set. LANGUAGE matters most: it outranks
  // LC_ALL for the choice of words, so a leftover value could turn the English expectations
  // Chinese.
  void SetUp() override {
    // The expected strings name Jan 5 and 15:04, which kJan5 gives only in UTC. In another zone
    // the hour, and sometimes the day, would differ.
    environment_.set("TZ", "UTC");
    environment_.set("LANGUAGE", std::nullopt);
    environment_.set("LC_MESSAGES", std::nullopt);
    environment_.set("LC_TIME", std::nullopt);
    english();
  }
  // LC_ALL overrides LC_MESSAGES, LC_TIME and LANG, so this one variable settles both the words
  // and the date style.
  void english() { environment_.set("LC_ALL", "en_US.UTF-8"); }
  void chinese() { environment_.set("LC_ALL", "zh_CN.UTF-8"); }
  EnvironmentGuard environment_;
};

// Fractions are cut, not rounded (59.99 gives 59 s), and a start in the future counts as zero.
// Hours are the largest unit: 90061 s is 25 × 3600 + 61, shown as 25 h 1 min and not as a day.
TEST_F(MainWindowTest, DurationsAtTheirBoundaries) {
  struct Case {
    double seconds;
    const char* english;
    const char* chinese;
  };
  const Case cases[] = {
      {0, "0 s", "0 秒"},           {59, "59 s", "59 秒"},          {59.99, "59 s", "59 秒"},
      {60, "1 min", "1 分钟"},      {3599, "59 min", "59 分钟"},    {3600, "1 h 0 min", "1 小时 0 分钟"},
      {3661, "1 h 1 min", "1 小时 1 分钟"}, {90061, "25 h 1 min", "25 小时 1 分钟"},
      // A start after the clock, as right after a connection is added or when the clock moved back.
      {-0.5, "0 s", "0 秒"},        {-7200, "0 s", "0 秒"},
  };
  for (const bool zh : {false, true}) {
    zh ? chinese() : english();
    // The age is subtracted from kNow to get the start time, so the negative ages in the table
    // become starts later than the clock.
    for (const auto& c : cases) EXPECT_EQ(duration(kNow, kNow - c.seconds), zh ? c.chinese : c.english) << c.seconds;
  }
}

// A state with a row for each wording the tests look for. Two connections share the name Anna's
// iPhone, so a test that ends one of them shows that rows are told apart by id.
ViewState lowerHalf() {
  ViewState state;
  // After the name come the relay flag, the high performance flag and the start time. The second
  // entry, true and true from 3661 s ago, reads High performance, Relay, 1 h 1 min.
  state.connections = {{QUuid::createUuid(), "Anna's iPhone", false, false, kNow - 59},
                       {QUuid::createUuid(), "Office iPad", true, true, kNow - 3661},
                       {QUuid::createUuid(), "Anna's iPhone", true, false, kNow - 5}};
  // After the name come the pairing time, the last connection if there was one, the
  // accept-automatically switch, and an optional that is empty when not connected, false for
  // direct and true for relay. Device a has no last connection but is connected now, and the live
  // connection decides its line.
  state.devices = {{"a", "Anna's iPhone", kJan5, std::nullopt, true, false},
                   {"b", "Office iPad", kJan5, std::nullopt, false, true},
                   {"c", "Spare iPhone", kJan5, std::nullopt, false, std::nullopt},
                   {"d", "Old iPad", kJan5 - 86400 * 30, kJan5, false, std::nullopt}};
  // One Latin and one Chinese name: both must come through unchanged whichever language surrounds
  // them.
  state.requests = {{QUuid::createUuid(), "Anna's iPhone"}, {QUuid::createUuid(), "王的 iPad"}};
  return state;
}

TEST_F(MainWindowTest, ConnectionDeviceAndRequestLines) {
  const ViewState state = lowerHalf();
  struct Language {
    bool chinese;
    std::vector<std::string> connections, devices, requests;
  };
  // The English time has U+202F, a narrow no-break space, before PM. It looks like a plain space
  // but compares unequal to one, so keep the escape when editing the string.
  const Language languages[] = {
      {false,
       {"Standard · Direct · connected for 59 s", "High performance · Relay · connected for 1 h 1 min",
        "Standard · Relay · connected for 5 s"},
       {"Connected · direct", "Connected · relay", "Not connected yet · paired Jan 5, 2026",
        "Not connected · last connected Jan 5, 2026, 3:04\u202fPM"},
       {"Anna's iPhone wants to connect", "王的 iPad wants to connect"}},
      {true,
       {"标准 · 直连 · 已连接 59 秒", "高性能 · 中继 · 已连接 1 小时 1 分钟", "标准 · 中继 · 已连接 5 秒"},
       {"已连接 · 直连", "已连接 · 中继", "还没有连接过 · 配对于 2026年1月5日", "未连接 · 上次连接：2026年1月5日 15:04"},
       {"“Anna's iPhone”请求连接", "“王的 iPad”请求连接"}},
  };
  // One state serves both languages, which works because the rows are worded when they are asked
  // for. Only the connection rows take the clock, as only they show a running length.
  for (const auto& language : languages) {
    language.chinese ? chinese() : english();
    std::vector<std::string> connections, devices, requests;
    for (const auto& row : connectionRows(state, kNow)) connections.push_back(row.detail);
    for (const auto& row : deviceRows(state)) devices.push_back(row.state);
    for (const auto& row : requestRows(state)) requests.push_back(row.text);
    EXPECT_EQ(connections, language.connections);
    EXPECT_EQ(devices, language.devices);
    EXPECT_EQ(requests, language.requests);
  }
  // The environment is still Chinese here. The connected flag comes from the state's optional, so
  // a relayed device counts as connected just as a direct one does.
  const auto rows = deviceRows(state);
  EXPECT_TRUE(rows[0].connected && rows[1].connected);
  EXPECT_FALSE(rows[2].connected || rows[3].connected);
}

TEST_F(MainWindowTest, DatesFollowTheRegionNotTheLanguage) {
  // A Chinese interface in a region that writes dates the German way.
  environment_.set("LC_ALL", std::nullopt);
  // LC_ALL had to go first, since it would hide the three variables set here. LANG is only the
  // fallback, so English must appear neither in the words nor in the date.
  environment_.set("LANG", "en_US.UTF-8");
  environment_.set("LC_MESSAGES", "zh_CN.UTF-8");
  environment_.set("LC_TIME", "de_DE.UTF-8");
  // Both choices meet in one string: the sentence follows LC_MESSAGES and the date inside it
  // follows LC_TIME.
  EXPECT_EQ(interface_texts::neverConnected(mediumDate(kJan5)), "还没有连接过 · 配对于 05.01.2026");
  EXPECT_EQ(mediumDateAndTime(kJan5), "05.01.2026, 15:04");
  // The C locale names no region. The date then takes the US English form, and not the Chinese one
  // that LC_MESSAGES might suggest.
  environment_.set("LC_TIME", "C");
  EXPECT_EQ(mediumDate(kJan5), "Jan 5, 2026");
}

// The window's children by object name, visible ones only.
template <typename T>
std::vector<T*> shown(QWidget& root, const char* name) {
  // The pointers belong to the window, and a later show() may make rows anew, so the tests search
  // again after a change and do not keep row pointers across it.
  std::vector<T*> out;
  for (T* widget : root.findChildren<T*>(name)) {
    // Visibility is judged relative to root, so a widget inside a hidden section is left out even
    // though it was never hidden itself. Root may also be a single row, which limits the search to
    // that row's own controls.
    if (widget->isVisibleTo(&root)) out.push_back(widget);
  }
  return out;
}

// toStdString() gives UTF-8, so the Chinese labels can be compared directly with the literals in
// this file.
std::vector<std::string> textsOf(const std::vector<QLabel*>& labels) {
  std::vector<std::string> out;
  for (const QLabel* label : labels) out.push_back(label->text().toStdString());
  return out;
}

// What the window asked for, in the order it asked. In answers the bool is true for accept, and in
// the switch lists it is the value requested, not the one in force.
struct Calls {
  std::vector<std::pair<QUuid, bool>> answers;
  std::vector<QUuid> disconnects;
  std::vector<std::pair<std::string, bool>> switches;
  std::vector<std::string> revokes;
  std::vector<bool> loginItem, quitOnClose;
};

// The actions hold a reference to calls, so the Calls object must outlive the window; the tests
// declare it first. Recording is all they do: no action changes the state, so whatever the window
// shows after a click is its own doing until a test calls show() again.
MainActions recording(Calls& calls) {
  MainActions actions;
  actions.answer = [&](const QUuid& id, bool accept) { calls.answers.emplace_back(id, accept); };
  actions.disconnect = [&](const QUuid& id) { calls.disconnects.push_back(id); };
  actions.setAcceptsAutomatically = [&](const std::string& id, bool on) { calls.switches.emplace_back(id, on); };
  actions.revoke = [&](const std::string& id) { calls.revokes.push_back(id); };
  actions.setLaunchAtLogin = [&](bool on) { calls.loginItem.push_back(on); };
  actions.setQuitOnClose = [&](bool on) { calls.quitOnClose.push_back(on); };
  return actions;
}

TEST_F(MainWindowTest, SectionsShowWhatTheStateHolds) {
  for (const bool zh : {false, true}) {
    zh ? chinese() : english();
    Calls calls;
    // The clock stands still at kNow, so the lengths shown do not depend on how long the test
    // takes.
    MainWindow window([] { return kNow; }, recording(calls));
    window.setVisible(true);
    // An empty state first: the requests section disappears altogether, while connections and
    // devices stay and show a placeholder each.
    window.show(ViewState{});
    auto* requests = window.findChild<QGroupBox*>("requests");
    EXPECT_FALSE(requests->isVisibleTo(&window));
    EXPECT_EQ(textsOf(shown<QLabel>(window, "empty")),
              (zh ? std::vector<std::string>{"已配对的 iPhone 或 iPad 连接后，会显示在这里。",
                                             "还没有。点“配对新设备…”，用 iPhone 或 iPad 扫码即可。"}
                  : std::vector<std::string>{"When a paired iPhone or iPad connects, it shows here.",
                                             "None yet. Click Pair a Device… and scan the code with your iPhone or "
                                             "iPad."}));
    EXPECT_TRUE(shown<QLabel>(window, "note").empty()) << "no devices, no accept-automatically note";
    EXPECT_TRUE(shown<QWidget>(window, "lastEventRow").empty());
    EXPECT_TRUE(shown<QLabel>(window, "problem").empty());
    EXPECT_EQ(window.findChild<QGroupBox*>("connections")->title(), zh ? "当前连接" : "Connected now");
    EXPECT_EQ(window.findChild<QGroupBox*>("devices")->title(), zh ? "已配对的设备" : "Paired devices");
    EXPECT_EQ(window.findChild<QGroupBox*>("permissions")->title(), zh ? "高性能模式所需权限" : "For high performance mode");
    // The wording is compared with the text table and not spelled out here. As two empty strings
    // would also match, the check that the label is not empty has to go with it.
    EXPECT_EQ(textsOf(shown<QLabel>(window, "permissionsNote")),
              std::vector<std::string>{interface_texts::text(interface_texts::Key::permissionsNote)});
    EXPECT_FALSE(shown<QLabel>(window, "permissionsNote")[0]->text().isEmpty());

    // The same window now gets a full state, which shows that sections appear and placeholders go
    // without a new window. The requests pointer found earlier is used again, so that group box
    // must be hidden and shown, not deleted and remade.
    ViewState state = lowerHalf();
    state.lastEvent = "Paired with Anna's iPhone";
    state.problem = "The login item could not be written";
    window.show(state);
    EXPECT_TRUE(requests->isVisibleTo(&window));
    EXPECT_EQ(shown<QWidget>(window, "request").size(), 2u);
    EXPECT_EQ(shown<QWidget>(window, "connection").size(), 3u);
    EXPECT_EQ(shown<QWidget>(window, "device").size(), 4u);
    EXPECT_TRUE(shown<QLabel>(window, "empty").empty());
    // A connected device's state line is green; the others keep the secondary colour.
    const auto stateColour = [&](std::size_t row) {
      // Rows and their labels are looked up on each call, and the colour is read through the
      // label's foreground role, since that role decides which palette entry the text is drawn
      // with.
      const QLabel* line = shown<QLabel>(*shown<QWidget>(window, "device")[row], "detail")[0];
      return line->palette().color(line->foregroundRole());
    };
    EXPECT_EQ(stateColour(0), QColor(0x2f, 0xa8, 0x4f));
    EXPECT_NE(stateColour(2), QColor(0x2f, 0xa8, 0x4f));
    EXPECT_EQ(stateColour(2), window.palette().color(QPalette::PlaceholderText));
    const QLabel* problem = shown<QLabel>(window, "problem")[0];
    EXPECT_EQ(problem->palette().color(problem->foregroundRole()), QColor(0xd9, 0x3b, 0x3b));
    // Four devices, yet a single note: it belongs to the section and not to each row.
    EXPECT_EQ(textsOf(shown<QLabel>(window, "note")),
              std::vector<std::string>{zh ? "“自动接受”关闭时，每次有设备连接都会先在这台电脑上询问你。"
                                          : "With Accept automatically off, this computer asks you each time a "
                                            "device connects."});
    EXPECT_EQ(textsOf(shown<QLabel>(window, "lastEvent")), std::vector<std::string>{"Paired with Anna's iPhone"});
    EXPECT_EQ(textsOf(shown<QLabel>(window, "problem")),
              std::vector<std::string>{"The login item could not be written"});

    // The second request answered from its row; the first connection ended from its row.
    QCoreApplication::processEvents();
    // The clicks run against the row order, so the recorded ids show that each button carries its
    // own row's request. The first row can still be clicked after the second was answered because
    // the recorder leaves the state alone.
    QTest::mouseClick(shown<QPushButton>(*shown<QWidget>(window, "request")[1], "accept")[0], Qt::LeftButton);
    QTest::mouseClick(shown<QPushButton>(*shown<QWidget>(window, "request")[0], "decline")[0], Qt::LeftButton);
    QTest::mouseClick(shown<QPushButton>(*shown<QWidget>(window, "connection")[0], "disconnect")[0], Qt::LeftButton);
    ASSERT_EQ(calls.answers.size(), 2u);
    EXPECT_EQ(calls.answers[0], std::pair(state.requests[1].id, true));
    EXPECT_EQ(calls.answers[1], std::pair(state.requests[0].id, false));
    // connections[2] has the same name as the row clicked, so this holds only if the button passes
    // the id.
    EXPECT_EQ(calls.disconnects, std::vector<QUuid>{state.connections[0].id});

    // The last request answered: the section goes.
    state.requests.clear();
    window.show(state);
    EXPECT_FALSE(requests->isVisibleTo(&window));
  }
}

TEST_F(MainWindowTest, SwitchesShowWhatTheModelKeeps) {
  Calls calls;
  MainWindow window([] { return kNow; }, recording(calls));
  window.setVisible(true);
  ViewState state = lowerHalf();
  window.show(state);
  // Reads the boxes anew on each call, so the answer stays right whether show() updates a row or
  // replaces it.
  auto switches = [&] {
    std::vector<bool> out;
    for (auto* box : shown<QCheckBox>(window, "acceptAutomatically")) out.push_back(box->isChecked());
    return out;
  };
  EXPECT_EQ(switches(), (std::vector<bool>{true, false, false, false}));
  QCoreApplication::processEvents();
  // Index 2 is device c, whose switch is off. The click must send a request to turn it on but
  // leave the box unchecked.
  QTest::mouseClick(shown<QCheckBox>(window, "acceptAutomatically")[2], Qt::LeftButton);
  EXPECT_EQ(calls.switches, (std::vector<std::pair<std::string, bool>>{{"c", true}}));
  // Until the model republishes, the switch keeps the model's value.
  EXPECT_EQ(switches(), (std::vector<bool>{true, false, false, false}));
  state.devices[2].acceptsAutomatically = true;
  window.show(state);
  EXPECT_EQ(switches(), (std::vector<bool>{true, false, true, false})) << "only that device's switch changed";

  auto* login = window.findChild<QCheckBox*>("runAtLogin");
  // The recorder registers nothing, which looks to the window like a model that failed to. The
  // request goes out as true and the box falls back to off.
  QTest::mouseClick(login, Qt::LeftButton);
  EXPECT_EQ(calls.loginItem, std::vector<bool>{true});
  EXPECT_FALSE(login->isChecked()) << "a login item the model could not register stays off";
  QTest::mouseClick(window.findChild<QCheckBox*>("quitOnClose"), Qt::LeftButton);
  EXPECT_EQ(calls.quitOnClose, std::vector<bool>{true});
}

// Tab follows the window from top to bottom, though rows are made long after the options
// at the bottom and again whenever their content changes.
TEST_F(MainWindowTest, TabGoesFromTopToBottom) {
  Calls calls;
  MainWindow window([] { return kNow; }, recording(calls));
  window.setVisible(true);
  ViewState state = lowerHalf();
  // One row of each kind keeps the expected order short, with each row's controls appearing once.
  state.devices.resize(1);
  state.connections.resize(1);
  state.requests.resize(1);
  state.status = tunnel::TunnelHostStatus::online();
  window.show(state);
  // Only the name differs between the two show() calls, enough to have the device row made again
  // and put its controls at risk of landing last in the tab order.
  state.devices[0].name = "Anna's new iPhone";
  window.show(state);
  QCoreApplication::processEvents();
  window.activateWindow();
  window.findChild<QPushButton*>("pair")->setFocus(Qt::TabFocusReason);
  std::vector<std::string> order;
  // Nine controls lie between leaving Pair and coming back to it, so ten presses go once round and
  // also prove that the chain closes.
  for (int i = 0; i < 10; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "(none)");
  }
  // The Screen Sharing row's and the first permission's action, then the connection and
  // the device.
  EXPECT_EQ(order, (std::vector<std::string>{"decline", "accept", "action", "action", "disconnect",
                                             "acceptAutomatically", "remove", "runAtLogin", "quitOnClose", "pair"}));
  // The last Tab ended on Pair, the top control, so one step back must wrap to the bottom one.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "quitOnClose");
  // And backwards, once the request has gone and the device row has been made again.
  state.devices[0].name = "Anna's old iPhone";
  state.requests.clear();
  window.show(state);
  QCoreApplication::processEvents();
  window.findChild<QPushButton*>("pair")->setFocus(Qt::TabFocusReason);
  std::vector<std::string> back;
  // Four steps cover the two options and the remade device row, the part of the chain that the new
  // row could have broken.
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    back.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "(none)");
  }
  EXPECT_EQ(back, (std::vector<std::string>{"quitOnClose", "runAtLogin", "remove", "acceptAutomatically"}));
  // With both permissions given and no connection left, the action and disconnect buttons drop out
  // and five controls remain.
  state.screenRecordingAllowed = state.inputControlAllowed = true;
  state.connections.clear();
  window.show(state);
  window.close();
  window.setVisible(true);
  window.activateWindow();
  QCoreApplication::processEvents();
  std::vector<std::string> again;
  for (int i = 0; i < 6; ++i) {
    // The name is noted before the key is pressed, so the first entry is where reopening put the
    // focus. Six entries cover the five controls and the return to Pair.
    again.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "(none)");
    if (QApplication::focusWidget()) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  }
  // Closed and opened again, the window starts at its first control.
  EXPECT_EQ(again, (std::vector<std::string>{"pair", "quitOnClose", "runAtLogin", "remove", "acceptAutomatically", "pair"}));
}

// One window and one Calls go through three removals: cancelled, confirmed and escaped. The
// revokes list therefore accumulates, and the last check also shows that Escape added nothing to
// it.
TEST_F(MainWindowTest, RemovalAsksFirst) {
  for (const bool zh : {false, true}) {
    zh ? chinese() : english();
    Calls calls;
    MainWindow window([] { return kNow; }, recording(calls));
    window.setVisible(true);
    ViewState state = lowerHalf();
    window.show(state);
    // The click returns while the question is still open, so the dialog can be handed back and
    // worked like any other widget. A dialog that blocked in its own event loop would hang the
    // test here.
    auto pressRemove = [&](std::size_t row) {
      // Laid out, as it is by the time anyone clicks.
      QCoreApplication::processEvents();
      QTest::mouseClick(shown<QPushButton>(*shown<QWidget>(window, "device")[row], "remove")[0], Qt::LeftButton);
      return window.removalConfirmation();
    };

    // Row 1 is device b. The pointer and removing() are asserted, not merely expected, because the
    // lines below dereference them.
    QMessageBox* box = pressRemove(1);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(window.removing());
    EXPECT_EQ(window.removing()->deviceID, "b");
    EXPECT_EQ(box->text(), zh ? "移除“Office iPad”？" : "Remove Office iPad?");
    EXPECT_EQ(box->informativeText(), zh ? "移除后，这台设备需要重新配对才能再连接这台电脑。"
                                         : "It will no longer be able to connect to this computer until it pairs "
                                           "again.");
    // The outcome is read only after the events have been processed, so the window may finish
    // closing the dialog a little later than the click.
    QTest::mouseClick(box->findChild<QPushButton*>("cancel"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.removing());
    EXPECT_TRUE(calls.revokes.empty()) << "cancelling removes nothing";

    box = pressRemove(3);
    ASSERT_NE(box, nullptr);
    // The device leaves the list by other means: the dialog stays, for the device it names.
    state.devices.erase(state.devices.begin() + 3);
    // Device d is no longer in the state when the user confirms, yet its id must still reach
    // revoke. The pending removal therefore has to keep its own device and not a row number, which
    // would now point past the end.
    window.show(state);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), zh ? "移除“Old iPad”？" : "Remove Old iPad?");
    QTest::mouseClick(box->findChild<QPushButton*>("confirmRemove"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.removing());
    EXPECT_EQ(calls.revokes, std::vector<std::string>{"d"});

    // Escape is a cancel.
    box = pressRemove(0);
    ASSERT_NE(box, nullptr);
    QTest::keyClick(box, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.removing());
    EXPECT_EQ(calls.revokes, std::vector<std::string>{"d"});
  }
}

}  // namespace
}  // namespace helper::main_window_test

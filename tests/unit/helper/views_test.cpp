// The helper's views under the offscreen platform, in English and in Chinese: the
// countdowns at their boundaries, the tray menu's entries per model state, the pairing
// window's content, and the request window's single answer from Return, Escape, the buttons
// and closing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QWidgetAction>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "helper/views/activity_indicator.h"
#include "helper/views/interface_texts.h"
#include "helper/views/main_window.h"
#include "helper/views/pairing_window.h"
#include "helper/views/qr_image.h"
#include "helper/views/request_window.h"
#include "helper/views/symbol_icon.h"
#include "helper/views/tray_menu.h"
#include "helper/views/view_state.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using testing::EnvironmentGuard;
using Status = tunnel::TunnelHostStatus;
using Kind = MenuEntry::Kind;

// Starts each test in English with a known environment. The texts are looked up under the
// environment in force when a view or text function is called, so a test changes language by
// setting LC_ALL and then calling again, or by building the view again.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A LANGUAGE inherited from the shell could name a language other than LC_ALL, so it is
    // cleared and LC_ALL alone decides which texts the tests compare.
    environment_.set("LANGUAGE", std::nullopt);
    environment_.set("LC_ALL", "en_GB.UTF-8");
  }
  // The switch holds until LC_ALL is set again: loops that compare both languages set English at
  // the start of each pass, and checks after such a loop still run in Chinese.
  void chinese() { environment_.set("LC_ALL", "zh_CN.UTF-8"); }
  EnvironmentGuard environment_;
};

TEST_F(ViewsTest, CountdownsAtTheirBoundaries) {
  // Whole seconds round up, so 56.01 s left reads 57, exactly 56 reads 56 and 0.2 still reads 1.
  // Zero appears only once the deadline is reached, and a deadline already past stays at zero.
  const std::pair<double, long> request[] = {{57, 57}, {56.01, 57}, {56, 56}, {0.2, 1}, {0, 0}, {-3, 0}};
  for (const auto& [left, seconds] : request) EXPECT_EQ(countdownSeconds(1000, 1000 + left), seconds) << left;
  // Minutes and seconds round down, unlike the request's countdown: 179.9 s reads 2:59 and 0.5 s
  // reads 0:00. A negative rest gives 0:00 without a sign, and minutes do not carry into hours, so
  // 6000 s reads 100:00.
  const std::pair<double, const char*> remaining[] = {{179, "2:59"}, {179.9, "2:59"}, {180, "3:00"}, {7, "0:07"},
                                                      {600, "10:00"}, {2.9, "0:02"}, {0.5, "0:00"}, {-0.5, "0:00"},
                                                      {-90, "0:00"}, {6000, "100:00"}};
  for (const auto& [left, text] : remaining) EXPECT_EQ(remainingTime(1000, 1000 + left), text) << left;

  // The request's text takes the number that countdownSeconds gives, while the code's and the
  // link's take the string that remainingTime has already formatted.
  EXPECT_EQ(interface_texts::requestCountdown(57), "Declined automatically in 57 s");
  EXPECT_EQ(interface_texts::codeCountdown("2:59"), "One use · expires in 2:59");
  EXPECT_EQ(interface_texts::linkCountdown("10:00"), "Works once · expires in 10:00");
  chinese();
  EXPECT_EQ(interface_texts::requestCountdown(0), "0 秒后自动拒绝");
  EXPECT_EQ(interface_texts::codeCountdown("0:07"), "仅限一次 · 0:07 后过期");
  EXPECT_EQ(interface_texts::linkCountdown("9:59"), "只能用一次 · 9:59 后过期");
}

// Fills in the status, its text and the version only. Cases rely on the rest keeping its defaults:
// a screenSharingOn that was not assigned counts as not yet known, which gives a "Checking…" row
// and no warning in the menu.
ViewState stateWith(Status status, std::string text) {
  ViewState state;
  state.status = std::move(status);
  state.statusText = std::move(text);
  state.version = "1.2 (7)";
  return state;
}

// Entries as "kind|symbol|text|enabled" lines, for whole-text comparison.
std::vector<std::string> lines(const std::vector<MenuEntry>& entries) {
  // Only a disabled entry gets a fourth field, as in "7|qrcode|Pair a Device…|off". The kind is
  // written as its enumerator's number, so reordering MenuEntry::Kind changes each expected line.
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(std::to_string(static_cast<int>(e.kind)) + "|" + e.symbol + "|" + e.text + (e.enabled ? "" : "|off"));
  }
  return out;
}

// Compares the whole list in both languages, so a moved separator or an entry in the wrong order
// fails as well as a wrong text. The status text passes through as the model gave it, which is why
// the Chinese lists also say "Online".
TEST_F(ViewsTest, MenuEntriesPerModelState) {
  const QUuid first = QUuid::createUuid(), second = QUuid::createUuid();
  struct Case {
    const char* name;
    ViewState state;
    std::vector<std::string> english, chinese;
  };
  ViewState idle = stateWith(Status::online(), "Online");
  idle.screenSharingOn = true;
  // Copied after screen sharing was set on, so the busy menu differs from the idle one only by its
  // request and its two connections, one direct and one by relay.
  ViewState busy = idle;
  busy.requestCount = 1;
  busy.connections = {{first, "Anna", false}, {second, "iPad", true}};
  ViewState offline = stateWith(Status::offline("gone"), "Offline: gone");
  // Off is not the same as unset: false brings the warning entry, while the connecting state below
  // leaves the value alone and gets none.
  offline.screenSharingOn = false;
  ViewState connecting = stateWith(Status::connecting(), "Connecting");
  // Kinds as the lines show them: 0 title, 1 status, 2 warning, 3 waiting requests, 4 connection,
  // 5 separator, 6 open the window, 7 pair, 8 quit, 9 version. Pairing is enabled in the two
  // online states and off in the other two.
  const Case cases[] = {
      {"idle", idle,
       {"0||Zezudazudo Helper", "1|checkmark.circle.fill|Online", "5||", "6|macwindow|Open Zezudazudo Helper",
        "7|qrcode|Pair a Device…", "5||", "8||Quit (remote access stops)", "9||Version 1.2 (7)"},
       {"0||Zezudazudo 助手", "1|checkmark.circle.fill|Online", "5||", "6|macwindow|打开 Zezudazudo 助手",
        "7|qrcode|配对新设备…", "5||", "8||退出（将无法远程连接）", "9||版本 1.2 (7)"}},
      {"busy", busy,
       {"0||Zezudazudo Helper", "1|checkmark.circle.fill|Online", "3|bell.badge.fill|1 connection request(s)", "5||",
        "4|iphone|Anna · direct", "4|iphone|iPad · relay", "5||", "6|macwindow|Open Zezudazudo Helper",
        "7|qrcode|Pair a Device…", "5||", "8||Quit (remote access stops)", "9||Version 1.2 (7)"},
       {"0||Zezudazudo 助手", "1|checkmark.circle.fill|Online", "3|bell.badge.fill|1 个连接请求待处理", "5||",
        "4|iphone|Anna · 直连", "4|iphone|iPad · 中继", "5||", "6|macwindow|打开 Zezudazudo 助手",
        "7|qrcode|配对新设备…", "5||", "8||退出（将无法远程连接）", "9||版本 1.2 (7)"}},
      {"offline", offline,
       {"0||Zezudazudo Helper", "1|xmark.circle.fill|Offline: gone",
        "2|exclamationmark.triangle.fill|Screen Sharing is off.", "5||", "6|macwindow|Open Zezudazudo Helper",
        "7|qrcode|Pair a Device…|off", "5||", "8||Quit (remote access stops)", "9||Version 1.2 (7)"},
       {"0||Zezudazudo 助手", "1|xmark.circle.fill|Offline: gone", "2|exclamationmark.triangle.fill|“屏幕共享”未开启。",
        "5||", "6|macwindow|打开 Zezudazudo 助手", "7|qrcode|配对新设备…|off", "5||", "8||退出（将无法远程连接）",
        "9||版本 1.2 (7)"}},
      // Before the first probe has answered there is no warning.
      {"connecting", connecting,
       {"0||Zezudazudo Helper", "1|arrow.triangle.2.circlepath|Connecting", "5||",
        "6|macwindow|Open Zezudazudo Helper", "7|qrcode|Pair a Device…|off", "5||", "8||Quit (remote access stops)",
        "9||Version 1.2 (7)"},
       {"0||Zezudazudo 助手", "1|arrow.triangle.2.circlepath|Connecting", "5||", "6|macwindow|打开 Zezudazudo 助手",
        "7|qrcode|配对新设备…|off", "5||", "8||退出（将无法远程连接）", "9||版本 1.2 (7)"}},
  };
  for (const auto& c : cases) {
    // The pass before ended in Chinese, so English has to be set again here.
    environment_.set("LC_ALL", "en_GB.UTF-8");
    EXPECT_EQ(lines(menuEntries(c.state)), c.english) << c.name;
    chinese();
    EXPECT_EQ(lines(menuEntries(c.state)), c.chinese) << c.name;
  }
  // lines() leaves out the connection's id, so it is checked here by position: title, status,
  // requests and a separator take 0 to 3, which puts the two connections at 4 and 5, in the order
  // of the state.
  const auto entries = menuEntries(busy);
  EXPECT_EQ(entries[4].connection, first);
  EXPECT_EQ(entries[5].connection, second);
}

// The list of names is written out by hand, so a symbol that a view starts to use has to be added
// here before this test covers it.
TEST_F(ViewsTest, EverySymbolTheViewsNameIsDrawn) {
  for (const char* name : {"display", "display.trianglebadge.exclamationmark", "display.and.arrow.down", "bell.badge",
                           "bell.badge.fill", "iphone", "iphone.radiowaves.left.and.right", "checkmark.circle.fill",
                           "xmark.circle.fill", "arrow.triangle.2.circlepath", "exclamationmark.triangle.fill",
                           "qrcode", "macwindow", "doc.on.doc", "iphone.slash", "rectangle.on.rectangle"}) {
    const QIcon icon = symbolIcon(name);
    ASSERT_FALSE(icon.isNull()) << name;
    // Drawn for 2× as well, not scaled up from 1×.
    EXPECT_EQ(icon.pixmap(QSize(22, 22), 2.0).size(), QSize(44, 44)) << name;
  }
  EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

// Rows as "symbol|title|value|tone|action" lines, for whole-text comparison.
std::vector<std::string> lines(const std::vector<StatusRowContent>& rows) {
  // The action comes last and may be empty, so a row without a button ends in a bare bar, as in
  // "…|Online|1|". The tone is its enumerator's number.
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(r.symbol + "|" + r.title + "|" + r.value + "|" + std::to_string(static_cast<int>(r.tone)) + "|" +
                  r.action);
  }
  return out;
}

TEST_F(ViewsTest, StatusAndPermissionRows) {
  // This status text is longer than the "Connecting…" expected in the row: the server row words
  // the connecting and online states itself, in the current language, and shows the model's text
  // only when offline, untranslated even in Chinese.
  ViewState connecting = stateWith(Status::connecting(), "Connecting to the server…");
  ViewState online = stateWith(Status::online(), "Online");
  online.screenSharingOn = true;
  online.connections = {{QUuid::createUuid(), "Anna", false}};
  // Each permission is granted in one state only, screen recording here and input control in the
  // offline state. Two rows that read each other's flag would therefore fail, which a state with
  // both granted could not show.
  online.screenRecordingAllowed = true;
  ViewState offline = stateWith(Status::offline("gone"), "Offline: gone");
  offline.screenSharingOn = false;
  offline.inputControlAllowed = true;
  struct Case {
    const char* name;
    ViewState state;
    std::vector<std::string> english, chinese;
  };
  // Tones: 0 secondary, 1 green, 2 orange, 3 red.
  const Case cases[] = {
      {"connecting", connecting,
       {"arrow.triangle.2.circlepath|Server|Connecting…|0|", "rectangle.on.rectangle|Screen Sharing|Checking…|0|",
        "iphone.slash|Remote connection|No device connected|0|",
        "exclamationmark.triangle.fill|Screen Recording|Not allowed|2|Allow…",
        "exclamationmark.triangle.fill|Accessibility|Not allowed|2|Allow…"},
       {"arrow.triangle.2.circlepath|服务器|正在连接…|0|", "rectangle.on.rectangle|屏幕共享|正在检查…|0|",
        "iphone.slash|远程连接|没有设备连接|0|", "exclamationmark.triangle.fill|屏幕录制|未允许|2|去授权",
        "exclamationmark.triangle.fill|辅助功能|未允许|2|去授权"}},
      {"online", online,
       {"checkmark.circle.fill|Server|Online|1|", "rectangle.on.rectangle|Screen Sharing|On|1|",
        "iphone.radiowaves.left.and.right|Remote connection|1 connected, peer to peer|1|",
        "checkmark.circle.fill|Screen Recording|Allowed|1|",
        "exclamationmark.triangle.fill|Accessibility|Not allowed|2|Allow…"},
       {"checkmark.circle.fill|服务器|已连接|1|", "rectangle.on.rectangle|屏幕共享|已开启|1|",
        "iphone.radiowaves.left.and.right|远程连接|1 台设备已连接（点对点直连）|1|",
        "checkmark.circle.fill|屏幕录制|已允许|1|", "exclamationmark.triangle.fill|辅助功能|未允许|2|去授权"}},
      {"offline", offline,
       {"xmark.circle.fill|Server|Offline: gone|3|",
        "exclamationmark.triangle.fill|Screen Sharing|Off — devices cannot see this screen|2|Open Sharing Settings",
        "iphone.slash|Remote connection|No device connected|0|",
        "exclamationmark.triangle.fill|Screen Recording|Not allowed|2|Allow…",
        "checkmark.circle.fill|Accessibility|Allowed|1|"},
       {"xmark.circle.fill|服务器|Offline: gone|3|",
        "exclamationmark.triangle.fill|屏幕共享|未开启，设备无法看到这台电脑的屏幕|2|打开共享设置",
        "iphone.slash|远程连接|没有设备连接|0|", "exclamationmark.triangle.fill|屏幕录制|未允许|2|去授权",
        "checkmark.circle.fill|辅助功能|已允许|1|"}},
  };
  for (const auto& c : cases) {
    for (const bool zh : {false, true}) {
      environment_.set("LC_ALL", zh ? "zh_CN.UTF-8" : "en_GB.UTF-8");
      auto rows = lines(statusRows(c.state));
      // The two permission rows go after the three status rows, so one list of five lines covers
      // both functions for each state.
      for (auto& row : lines(permissionRows(c.state))) rows.push_back(row);
      EXPECT_EQ(rows, zh ? c.chinese : c.english) << c.name;
    }
  }
  // The loop ended in Chinese, so English is set again. An empty computer name falls back to the
  // word "Computer" so that the line does not end after its colon.
  environment_.set("LC_ALL", "en_GB.UTF-8");
  EXPECT_EQ(interface_texts::thisComputer(""), "This computer: Computer");
  EXPECT_EQ(interface_texts::thisComputer("office"), "This computer: office");
  chinese();
  EXPECT_EQ(interface_texts::thisComputer("office"), "这台电脑：office");
}

// The fixed time that the windows below get as their clock. Each expiry is an offset from it, so
// the expected countdowns do not depend on how long a test takes.
constexpr double kNow = 5000;

// A state with both ways of pairing valid: the link has 600 s left, shown as 10:00, and the code
// 180 s, shown as 3:00. The code is held twice, as bare digits for copying and grouped for
// showing.
ViewState pairingState() {
  ViewState state = stateWith(Status::online(), "Online");
  state.invitationLink = "zezudazudo://pair?v=1&t=x";
  state.invitationExpires = kNow + 600;
  state.codeDigits = "123456789";
  state.codeFormatted = "123 456 789";
  state.codeExpires = kNow + 180;
  return state;
}

// Each case changes one thing in the valid state or starts from a state without a code, and
// compares the complete content. Code and link are judged apart: a code can be over while its link
// still shows, and the link's placeholder tells waiting from expired.
TEST_F(ViewsTest, PairingContentPerState) {
  using Code = PairingContent::Code;
  using Link = PairingContent::Link;
  ViewState shown = pairingState();
  ViewState lastSecond = shown;
  // With 0.4 s left the countdown already reads 0:00, yet the code is still shown: what ends it is
  // the deadline and not the rounded text.
  lastSecond.codeExpires = kNow + 0.4;
  ViewState codeOver = shown;
  // An expiry equal to the present moment counts as over, although the code's text is still in the
  // state. The link keeps its own 600 s and stays.
  codeOver.codeExpires = kNow;
  ViewState preparing = shown;
  // The bare digits stay set here, so this case also shows that they alone do not make a code
  // appear.
  preparing.codeFormatted.reset();
  preparing.codeExpires.reset();
  preparing.preparingCode = true;
  ViewState connecting = stateWith(Status::connecting(), "Connecting");
  // The link is present but a second past its time, and there is no code at all. The online status
  // makes the difference to the connecting case: the text speaks of an expired code, not of
  // waiting for the server.
  ViewState expired = stateWith(Status::online(), "Online");
  expired.invitationLink = "zezudazudo://pair?v=1&t=x";
  expired.invitationExpires = kNow - 1;
  struct Case {
    const char* name;
    ViewState state;
    PairingContent english, chinese;
  };
  // In the expected values, the flag after the code's countdown is off while a code is being
  // prepared and while connecting; the last flag is off only while connecting.
  const Case cases[] = {
      {"shown", shown,
       {false, Code::shown, "123 456 789", "One use · expires in 3:00", true, Link::shown, "Works once · expires in 10:00",
        true},
       {false, Code::shown, "123 456 789", "仅限一次 · 3:00 后过期", true, Link::shown, "只能用一次 · 10:00 后过期", true}},
      {"last second", lastSecond,
       {false, Code::shown, "123 456 789", "One use · expires in 0:00", true, Link::shown, "Works once · expires in 10:00",
        true},
       {false, Code::shown, "123 456 789", "仅限一次 · 0:00 后过期", true, Link::shown, "只能用一次 · 10:00 后过期", true}},
      {"code over", codeOver,
       {false, Code::unavailable, "A numeric code is unavailable. You can still use the pairing link.", "", true,
        Link::shown, "Works once · expires in 10:00", true},
       {false, Code::unavailable, "数字配对码暂不可用，仍可复制配对链接。", "", true, Link::shown,
        "只能用一次 · 10:00 后过期", true}},
      {"preparing", preparing,
       {false, Code::preparing, "Generating a pairing code…", "", false, Link::shown, "Works once · expires in 10:00",
        true},
       {false, Code::preparing, "正在生成配对码…", "", false, Link::shown, "只能用一次 · 10:00 后过期", true}},
      {"connecting", connecting,
       {false, Code::unavailable, "A numeric code is unavailable. You can still use the pairing link.", "", false,
        Link::placeholder, "Waiting for the server…", false},
       {false, Code::unavailable, "数字配对码暂不可用，仍可复制配对链接。", "", false, Link::placeholder, "正在连接服务器…",
        false}},
      {"expired", expired,
       {false, Code::unavailable, "A numeric code is unavailable. You can still use the pairing link.", "", true,
        Link::placeholder, "The code expired.", true},
       {false, Code::unavailable, "数字配对码暂不可用，仍可复制配对链接。", "", true, Link::placeholder, "二维码已过期。",
        true}},
  };
  for (const auto& c : cases) {
    environment_.set("LC_ALL", "en_GB.UTF-8");
    EXPECT_EQ(pairingContent(c.state, kNow), c.english) << c.name;
    chinese();
    EXPECT_EQ(pairingContent(c.state, kNow), c.chinese) << c.name;
  }
  // The code and link are still valid in this copy, so the check shows that a finished pairing
  // takes precedence over them. The text after it is Chinese because the loop left that language
  // set.
  ViewState paired = shown;
  paired.lastPaired = ViewState::Paired{"id", "Anna", false};
  EXPECT_TRUE(pairingContent(paired, kNow).confirmation);
  EXPECT_EQ(interface_texts::pairedWith("Anna"), "已与“Anna”配对");
}

TEST_F(ViewsTest, PairingWindowCopiesDigitsAndKeepsCopiedUntilANewCode) {
  int invitations = 0;
  std::vector<std::pair<std::string, bool>> switches;
  // The recorders stand in for the model: they note what the window asks for and publish no new
  // state, so whatever the window shows after a click comes from the window alone or from the next
  // show().
  PairingWindow window([] { return kNow; },
                       {[&] { ++invitations; }, [&](const std::string& id, bool on) { switches.emplace_back(id, on); }});
  window.show(pairingState());
  // The window displays "123 456 789" but copies the digits without the gaps.
  window.findChild<QPushButton*>("copyCode")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "123456789");

  auto* copyLink = window.findChild<QPushButton*>("copyLink");
  copyLink->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "zezudazudo://pair?v=1&t=x");
  EXPECT_EQ(copyLink->text(), "Copied");
  // Closing only hides this window, and showing it again with the same code must not reset the
  // button, since the link on the clipboard is still the current one.
  window.close();
  window.show(pairingState());
  EXPECT_EQ(copyLink->text(), "Copied");
  // The button's text goes back at the click itself: no new state has been shown yet when it is
  // checked.
  window.findChild<QPushButton*>("newCode")->click();
  EXPECT_EQ(invitations, 1);
  EXPECT_EQ(copyLink->text(), "Copy Pairing Link");

  // The switch asks the store and then shows what the model republishes.
  ViewState paired = pairingState();
  paired.lastPaired = ViewState::Paired{"device-7", "Anna", false};
  window.show(paired);
  auto* accept = window.findChild<QCheckBox*>("acceptAutomatically");
  accept->click();
  // The click asks for the opposite of the false in the state. As no state with true has been
  // shown since, the box has to go back to unchecked.
  EXPECT_EQ(switches, (std::vector<std::pair<std::string, bool>>{{"device-7", true}}));
  EXPECT_FALSE(accept->isChecked());
}

// The window cannot be resized and takes the size of the page it shows, not of the larger
// one it hides: the confirmation has no room left over above or below its texts.
TEST_F(ViewsTest, PairingWindowTakesTheSizeOfItsPage) {
  PairingWindow window([] { return kNow; }, {});
  ViewState paired = pairingState();
  paired.lastPaired = ViewState::Paired{"device-7", "Anna", false};
  // At once, as the window is placed by the size it has when it is drawn.
  const auto sizeShowing = [&](const ViewState& state) {
    // No events are processed between showing the state and reading the size, so the window has to
    // resize within show() itself; a layout left for the event loop would give the size of the
    // page before.
    window.show(state);
    return window.size();
  };
  window.setVisible(true);
  // The order matters: small page, large page, then the small one again. The last comparison
  // catches a window that grows for the larger page but does not shrink back.
  const QSize confirmation = sizeShowing(paired);
  const QSize pairing = sizeShowing(pairingState());
  EXPECT_LT(confirmation.height(), pairing.height());
  EXPECT_LT(confirmation.width(), pairing.width());
  EXPECT_EQ(sizeShowing(paired), confirmation);
}

TEST_F(ViewsTest, TheActivityIndicatorTurnsOnlyWhileACodeIsPrepared) {
  PairingWindow window([] { return kNow; }, {});
  window.setVisible(true);
  ViewState preparing = pairingState();
  preparing.codeFormatted.reset();
  preparing.codeExpires.reset();
  preparing.preparingCode = true;
  window.show(preparing);
  EXPECT_TRUE(window.activity().isVisible());
  // Turning is asked apart from visibility, since an animation can run on in a widget that is
  // hidden.
  EXPECT_TRUE(window.activity().turning());
  window.show(pairingState());
  EXPECT_FALSE(window.activity().isVisible());
  EXPECT_FALSE(window.activity().turning()) << "a hidden indicator keeps the desktop busy";
}

TEST_F(ViewsTest, QrImageHoldsWholeModules) {
  const QImage image = qrImage("zezudazudo://pair?v=1&t=x");
  ASSERT_FALSE(image.isNull());
  // A module is 8 pixels wide, so the width has to be a multiple of 8; a fraction of a module
  // would blur the edges a scanner looks for.
  EXPECT_EQ(image.width() % 8, 0);
  EXPECT_EQ(image.width(), image.height());
  // The corner lies in the white margin. The margin is four modules, so pixel 4 × 8 = 32 in both
  // directions is the first module of the corner's finder pattern, which is dark in any QR code.
  EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(4 * 8, 4 * 8), QColor(Qt::black));
  // 8000 bytes are more than the largest QR code can hold, and the result is a null image rather
  // than a code with the text cut short.
  EXPECT_TRUE(qrImage(std::string(8000, 'x')).isNull());
}

// What the window reported, in the order of its callback. Accepting and remembering are compared
// together because a ticked box must count only with an acceptance.
struct Answer {
  bool accept, remember;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Each case performs one act, then tries to close the window twice more. Comparing the whole list
// of answers catches a wrong answer, a missing one and a second one alike.
TEST_F(ViewsTest, RequestWindowAnswersOnce) {
  using Action = std::function<void(RequestWindow&)>;
  // The key goes to the window itself, so the case does not depend on which control has the focus.
  const auto key = [](int code) {
    return Action([code](RequestWindow& window) { QTest::keyClick(&window, static_cast<Qt::Key>(code)); });
  };
  const auto button = [](const char* name) {
    return Action([name](RequestWindow& window) { window.findChild<QPushButton*>(name)->click(); });
  };
  const auto remember = [](RequestWindow& window) { window.findChild<QCheckBox*>()->setChecked(true); };
  struct Case {
    const char* name;
    bool remember;
    Action act;
    // Empty where no answer may be reported: the model has already settled the request when it
    // dismisses the window, so the callback must stay silent.
    std::optional<Answer> answer;
  };
  // Every decline expects remember to be false even with the box ticked, so a refusal is not made
  // lasting. Ticked with Return gives {true, true}; ticked with Escape gives {false, false}.
  const Case cases[] = {
      {"Return", false, key(Qt::Key_Return), Answer{true, false}},
      {"Return remembering", true, key(Qt::Key_Return), Answer{true, true}},
      {"Escape", true, key(Qt::Key_Escape), Answer{false, false}},
      {"Decline remembering", true, button("decline"), Answer{false, false}},
      {"Accept", false, button("accept"), Answer{true, false}},
      {"closing", true, [](RequestWindow& w) { w.close(); }, Answer{false, false}},
      {"the model's close", false, [](RequestWindow& w) { w.dismiss(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared before the window so that it is destroyed after it: the callback holds a reference
    // to this list for as long as the window lives.
    std::vector<Answer> answers;
    RequestWindow window("Anna", kNow + 57, [] { return kNow; },
                         [&](bool accept, bool remembered) { answers.push_back({accept, remembered}); });
    window.show();
    if (c.remember) remember(window);
    c.act(window);
    // Whatever follows the first answer gives no second one.
    window.close();
    // Closing and Escape each mean a decline on a fresh window. After Return, a window that had
    // not noted its answer would add {false, false} here, and after dismiss() it would give its
    // first.
    QTest::keyClick(&window, Qt::Key_Escape);
    std::vector<Answer> expected;
    if (c.answer) expected.push_back(*c.answer);
    EXPECT_EQ(answers, expected) << c.name;
    EXPECT_FALSE(window.isVisible()) << c.name;
  }
}

TEST_F(ViewsTest, RequestWindowCountsDownInEitherLanguage) {
  // The clock reads this variable by reference, and tick() is called by hand, so the test moves
  // time without waiting.
  double now = kNow;
  RequestWindow english("Anna", kNow + 57, [&] { return now; }, [](bool, bool) {});
  EXPECT_EQ(english.countdownText(), "Declined automatically in 57 s");
  // Half a second is left, which rounds up to 1. At 70 s the deadline is 13 s past, and the text
  // stays at 0 instead of going negative.
  now = kNow + 56.5;
  english.tick();
  EXPECT_EQ(english.countdownText(), "Declined automatically in 1 s");
  now = kNow + 70;
  english.tick();
  EXPECT_EQ(english.countdownText(), "Declined automatically in 0 s");
  EXPECT_EQ(english.windowTitle(), "Connection Request");

  chinese();
  // Time was moved past the deadline above, so it goes back before a second window is built with
  // the full 57 s.
  now = kNow;
  RequestWindow chineseWindow("Anna", kNow + 57, [&] { return now; }, [](bool, bool) {});
  EXPECT_EQ(chineseWindow.countdownText(), "57 秒后自动拒绝");
  EXPECT_EQ(chineseWindow.windowTitle(), "连接请求");
  EXPECT_EQ(interface_texts::requestHeadline("Anna"), "“Anna”请求远程控制这台电脑");
}

// A request window cannot be resized, yet takes the height each request's texts need: a
// name that wraps onto more lines than the last request's is not cut off.
TEST_F(ViewsTest, RequestWindowIsAsTallAsItsTextsNeed) {
  RequestWindow window("Anna", kNow + 57, [] { return kNow; }, [](bool, bool) {});
  // The height is read before the window is shown, so the constructor must already have fitted it
  // to the texts.
  const int shortName = window.height();
  // Equal minimum and maximum are what keeps the user from resizing the window. Both have to move
  // together with each new request, which is why this is checked again after ask().
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  // ask() puts another request, with its own deadline and callback, into the same window, so the
  // size left by the request before must not carry over.
  window.ask("The iPad Pro of the design team on the third floor, by the window", kNow + 57, [](bool, bool) {});
  EXPECT_GT(window.height(), shortName);
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  EXPECT_GE(window.height(), window.layout()->totalHeightForWidth(window.width()));
  // Going back to the short name shows that the height also shrinks; a window that only grew would
  // leave a gap under later requests.
  window.ask("Anna", kNow + 57, [](bool, bool) {});
  EXPECT_EQ(window.height(), shortName);
}

// Every text of a request window shows whole, in either language, at the default font and at
// a larger one, and for a device whose name is one long word: each control has the size its
// text asks, each wrapped label the height its lines need and the width of its widest word.
TEST_F(ViewsTest, RequestWindowShowsItsTextsWhole) {
  // The font is set for the whole application, so it is put back at the end. The checks in between
  // are EXPECTs, which carry on after a failure, so that last line is still reached.
  const QFont standard = QApplication::font();
  for (const char* language : {"en_GB.UTF-8", "zh_CN.UTF-8"}) {
    for (const double points : {standard.pointSizeF(), 12.0}) {
      for (const char* name : {"Anna's MacBook Pro", "Supercalifragilisticexpialidocious-Tablet-Of-The-Living-Room"}) {
        SCOPED_TRACE(std::string(language) + " at " + std::to_string(points) + " points, " + name);
        environment_.set("LC_ALL", language);
        QFont font = standard;
        font.setPointSizeF(points);
        // Language and font are in place before the window is built, because its size is worked
        // out from the texts and the font it finds then.
        QApplication::setFont(font);
        RequestWindow window(name, kNow + 57, [] { return kNow; }, [](bool, bool) {});
        window.show();
        for (const QWidget* child : window.findChildren<QWidget*>()) {
          if (!child->isVisible()) continue;
          SCOPED_TRACE(child->objectName().toStdString() + " " + child->metaObject()->className());
          EXPECT_TRUE(window.rect().contains(child->geometry()));
          const auto* label = qobject_cast<const QLabel*>(child);
          if (label && label->wordWrap()) {
            // The size hint of a wrapped label is only the shape Qt prefers. What it really needs
            // is the height of its lines at the width it was given, so that is measured here
            // instead.
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            EXPECT_GE(label->width(), label->minimumSizeHint().width());
          } else {
            EXPECT_GE(child->width(), child->sizeHint().width());
            EXPECT_GE(child->height(), child->sizeHint().height());
          }
        }
      }
    }
  }
  QApplication::setFont(standard);
}

// A device names itself: a name written as markup shows as the characters it is, and cannot
// hide the rest of the question.
TEST_F(ViewsTest, RequestWindowShowsADevicesNameAsItsCharacters) {
  RequestWindow window("<h1 style='color:red'>System Update</h1><p style='font-size:1px'>", kNow + 57,
                       [] { return kNow; }, [](bool, bool) {});
  const auto* headline = window.findChild<QLabel*>("headline");
  ASSERT_NE(headline, nullptr);
  // A reference label that is told to take its text as plain. Were the headline read as markup,
  // its tags would vanish and the text be set in other sizes, so the two size hints would differ.
  QLabel characters;
  characters.setTextFormat(Qt::PlainText);
  characters.setFont(headline->font());
  characters.setText(headline->text());
  EXPECT_EQ(headline->sizeHint(), characters.sizeHint());
}

// Whether `label` draws what a label of the same characters, font, colours and size draws.
bool drawnAsItsCharacters(QLabel& label) {
  // The second label is forced to plain text and copies what else affects the drawing, then both
  // are compared pixel by pixel. A new property that changes how a view's label is drawn must be
  // copied here too, or equal texts will count as different.
  QLabel characters;
  characters.setTextFormat(Qt::PlainText);
  characters.setText(label.text());
  characters.setFont(label.font());
  characters.setPalette(label.palette());
  characters.setForegroundRole(label.foregroundRole());
  characters.setAlignment(label.alignment());
  characters.setWordWrap(label.wordWrap());
  characters.setIndent(label.indent());
  characters.setMargin(label.margin());
  characters.setContentsMargins(label.contentsMargins());
  characters.setTextInteractionFlags(label.textInteractionFlags());
  characters.resize(label.size());
  // Both pictures go to one format without transparency, so that only the visible colours are
  // compared.
  const auto picture = [](QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); };
  return picture(label) == picture(characters);
}

// What comes from outside is shown as the characters it holds wherever it appears: the
// names a device gives itself, the computer's name, and an offline reason in the server's
// words, each written here as markup with a menu's shortcut mark in it.
TEST_F(ViewsTest, OutsideTextsShowAsTheirCharacters) {
  // The tag would make a label that guesses its format switch to rich text, and the "&" would be
  // taken for a shortcut mark, so one string tests both ways of losing characters.
  const std::string markup = "<h1 style='color:red'>Q&A System Update</h1>";
  const QString marker = "<h1 style=";
  // The same markup goes into each field that is filled from outside, so that a label can be
  // recognised by it whichever field it shows.
  ViewState state;
  state.status = Status::offline("unexpected " + markup);
  state.statusText = "Offline: unexpected " + markup;
  state.computerName = markup;
  state.requests = {{QUuid::createUuid(), markup}};
  state.connections = {{QUuid::createUuid(), markup, false, false, kNow - 5}};
  state.devices = {{"device-1", markup, kNow - 86400, std::nullopt, false, std::nullopt}};
  state.lastEvent = markup + " connected";
  state.problem = "Couldn't change the login item: " + markup;
  state.lastPaired = ViewState::Paired{"device-1", markup, false};

  // The view comes from a function, not ready-made, because the cases depend on their order: the
  // removal confirmation can only be opened from the main window that the first case builds.
  struct Case {
    const char* view;
    std::function<std::unique_ptr<QWidget>()> make;
    // The labels of the view that hold outside text.
    std::size_t labels;
  };
  // Points to the window without owning it. The first case sets it and the second uses it, so the
  // main window has to outlive the pass that made it.
  MainWindow* main = nullptr;
  const Case cases[] = {
      // The computer, the request, the connection, the device, the last event, the server's
      // status and the problem.
      {"main window",
       [&] {
         auto window = std::make_unique<MainWindow>([] { return kNow; }, MainActions{});
         window->show(state);
         main = window.get();
         return window;
       },
       7},
      {"removal confirmation",
       [&] {
         // The confirmation is opened by its real button. The returned pointer takes ownership of
         // it, so it is deleted at the end of its pass; a deleted QWidget takes itself off its
         // parent's list, so the parent does not delete it again.
         main->findChild<QPushButton*>("remove")->click();
         return std::unique_ptr<QWidget>(main->removalConfirmation());
       },
       1},
      {"pairing confirmation",
       [&] {
         auto window = std::make_unique<PairingWindow>([] { return kNow; }, PairingActions{});
         window->show(state);
         return window;
       },
       1},
      // The status line.
      {"tray menu",
       [&] {
         auto menu = std::make_unique<QMenu>();
         fillMenu(*menu, menuEntries(state), {});
         return menu;
       },
       1},
  };
  std::unique_ptr<QWidget> mainWindow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    std::unique_ptr<QWidget> view = c.make();
    if (auto* menu = qobject_cast<QMenu*>(view.get())) {
      menu->popup(QPoint(0, 0));
    } else {
      view->show();
    }
    // Lets the pending layout and show events run, so that visibility and sizes are settled before
    // the labels are looked at.
    QApplication::processEvents();
    std::size_t found = 0;
    for (QLabel* label : view->findChildren<QLabel*>()) {
      if (!label->isVisible() || !label->text().contains(marker)) continue;
      ++found;
      EXPECT_TRUE(drawnAsItsCharacters(*label)) << label->objectName().toStdString() << ": " << label->text().toStdString();
    }
    // Without this count a view that no longer showed the text, or showed it changed so that the
    // marker is not found, would pass with nothing compared.
    EXPECT_EQ(found, c.labels);
    if (auto* menu = qobject_cast<QMenu*>(view.get())) {
      // A connection's row, whose "&" a menu would take for the mark of its shortcut letter.
      // Long enough to be shortened, it shows whole in its submenu.
      std::size_t rows = 0;
      for (const QAction* action : menu->actions()) {
        // In this state only the connection's row has a submenu, so this picks it out without
        // relying on its position.
        if (!action->menu()) continue;
        ++rows;
        auto* whole = qobject_cast<QWidgetAction*>(action->menu()->actions().front());
        ASSERT_NE(whole, nullptr);
        auto* label = whole->defaultWidget()->findChild<QLabel*>("label");
        EXPECT_EQ(label->text().toStdString(), interface_texts::connectionRow(markup, false));
        // The submenu is not open, so its label is checked by its text and format instead of by
        // its picture.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
      }
      EXPECT_EQ(rows, 1u);
    }
    // The main window stays for the confirmation it opens.
    if (view.get() == main) mainWindow = std::move(view);
  }

  // The status line again as the icon's tool tip: Qt's own tool tip, over an XEmbed tray,
  // decides as a label does; a StatusNotifierItem host takes a plain title.
  QTextDocument tip;
  // With false the text is prepared for a reader that may take it for markup: parsed as HTML it
  // has to give back the original characters. With true it is passed on unchanged, and a text
  // without markup stays as it is even with false.
  tip.setHtml(trayToolTip(state.statusText, false));
  EXPECT_EQ(tip.toPlainText().toStdString(), state.statusText);
  EXPECT_EQ(trayToolTip(state.statusText, true).toStdString(), state.statusText);
  EXPECT_EQ(trayToolTip("Online — paired devices can connect", false), "Online — paired devices can connect");
}

// The panel keeps its width whatever a device calls itself: a connection's row shortens a
// long name in its middle, keeping the route, and its submenu shows the whole row; a tab
// or a line feed of a name shows as a space, not as the start of a shortcut's column or a
// second line, and an "&" as itself.
TEST_F(ViewsTest, TrayMenuRowsKeepThePanelsWidth) {
  // One name has spaces to break at and the other is a single word, so shortening cannot depend on
  // finding a gap.
  const std::string longName = "Anna's very long MacBook Pro that she named after every room of the house she grew up in";
  const std::string longWord = "AnnasMacBookProThatSheNamedAfterEveryRoomOfTheHouseSheGrewUpInLongAgoInTheNorth";
  const QFont standard = QApplication::font();
  for (const char* language : {"en_GB.UTF-8", "zh_CN.UTF-8"}) {
    for (const double points : {standard.pointSizeF(), 12.0}) {
      SCOPED_TRACE(std::string(language) + " at " + std::to_string(points) + " points");
      environment_.set("LC_ALL", language);
      QFont font = standard;
      font.setPointSizeF(points);
      QApplication::setFont(font);
      ViewState state;
      state.status = Status::online();
      state.statusText = "Online — paired devices can connect";
      state.screenSharingOn = true;
      state.version = "1.0 (42)";
      state.connections = {{QUuid::createUuid(), "Office iPad", false}};
      // This menu, with a short name, sets the width that the menu with the long names has to
      // match exactly.
      QMenu shortNames;
      fillMenu(shortNames, menuEntries(state), {});

      // The first two rows are too long and take different routes, the second by relay, which is
      // what i == 1 stands for in the loop below. The last two are short and test the tab, the
      // line feed and the "&".
      state.connections = {{QUuid::createUuid(), longName, false},
                           {QUuid::createUuid(), longWord, true},
                           {QUuid::createUuid(), "Office\tiPad", false},
                           {QUuid::createUuid(), "Q&A\niPad", false}};
      QMenu menu;
      fillMenu(menu, menuEntries(state), {});
      EXPECT_EQ(menu.sizeHint().width(), shortNames.sizeHint().width());
      std::vector<const QAction*> rows;
      for (const QAction* action : menu.actions()) {
        if (action->menu()) rows.push_back(action);
      }
      ASSERT_EQ(rows.size(), 4u);
      for (std::size_t i = 0; i < 2; ++i) {
        const QString whole = QString::fromStdString(interface_texts::connectionRow(state.connections[i].deviceName, i == 1));
        // iconText() gives the row with its shortcut marks resolved, so it compares with the plain
        // text. Splitting at the ellipsis has to leave exactly two parts, the start and the end of
        // the whole row.
        const QStringList ends = rows[i]->iconText().split(u'…');
        ASSERT_EQ(ends.size(), 2) << rows[i]->iconText().toStdString();
        EXPECT_TRUE(whole.startsWith(ends[0]) && whole.endsWith(ends[1])) << rows[i]->iconText().toStdString();
        // A row made with an empty name is just the route's part, so the text after the ellipsis
        // must still contain all of it.
        EXPECT_TRUE(ends[1].endsWith(QString::fromStdString(interface_texts::connectionRow("", i == 1))));
        // The submenu shows the whole row above Disconnect.
        const QList<QAction*> entries = rows[i]->menu()->actions();
        // A shortened row's submenu has three entries, the whole row first and Disconnect last. A
        // row that fits needs no repetition, so its submenu has a single entry.
        ASSERT_EQ(entries.size(), 3);
        auto* label = qobject_cast<QWidgetAction*>(entries[0])->defaultWidget()->findChild<QLabel*>("label");
        EXPECT_EQ(label->text(), whole);
        EXPECT_EQ(entries[2]->iconText().toStdString(), interface_texts::text(interface_texts::Key::disconnect));
      }
      for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(rows[i]->menu()->actions().size(), 1);
      // The tab and the line feed each became one space, and the "&" came through as a character:
      // taken for a shortcut mark it would be missing here.
      EXPECT_EQ(rows[2]->iconText().toStdString(), interface_texts::connectionRow("Office iPad", false));
      EXPECT_EQ(rows[3]->iconText().toStdString(), interface_texts::connectionRow("Q&A iPad", false));
    }
  }
  QApplication::setFont(standard);
}

}  // namespace
}  // namespace helper

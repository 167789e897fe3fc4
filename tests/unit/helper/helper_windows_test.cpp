// The helper's windows over a real model with a host of the test's own, under the offscreen
// platform: a request window answers its request once whether by Return, Escape or closing,
// the model's time-out takes the window away, closing the pairing window withdraws the
// invitation, and the main window keeps its frame across closing and a new start. Where a
// window goes among the screens.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <thread>

#include "helper/helper_environment.h"
#include "helper/helper_model.h"
#include "helper/helper_settings.h"
#include "helper/views/helper_windows.h"
#include "helper/views/main_window.h"
#include "helper/views/pairing_window.h"
#include "helper/views/request_window.h"
#include "helper/views/window_placement.h"
#include "platform/one_shot.h"
#include "unit/helper/helper_test_environment.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

struct QuietHost final : HostLink {
  explicit QuietHost(int& cancels) : cancels(cancels) {}
  void setLog(std::function<void(const std::string&)>) override {}
  void start() override {}
  void stop() override {}
  tunnel::PairingInvitation newInvitation(double) override {
    return {tunnel::DeviceIdentity().publicKeys(), platform::Bytes(16, 1),
            *platform::Url::parse("ws://127.0.0.1:9/zezudazudo/signal"), "Test", "mac"};
  }
  void publishPairingCode(tunnel::PairingInvitation, std::function<void(std::optional<tunnel::PairingCode>)>) override {}
  void cancelInvitation() override { ++cancels; }
  void endConnections(std::chrono::milliseconds) override {}
  int& cancels;
};

class HelperWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HelperModelOptions options;
    options.hostFactory = [this](HostSetup, HostCallbacks) -> std::unique_ptr<HostLink> {
      return std::make_unique<QuietHost>(cancels_);
    };
    options.windows = &windows_;
    // Long enough that no request runs out while a busy machine runs a test, but the one
    // that waits for it.
    options.requestLifetime = 5;
    options.computerName = "Test computer";
    options.loginItem = {"/home/someone/build/zezudazudo-helper", "/opt/zez"};
    model_ = std::make_unique<HelperModel>(std::move(options));
    windows_.attach(*model_);
  }

  // A request as the host's approval question makes it.
  QUuid ask(const std::string& name) {
    device_ = tunnel::PairedDevice(tunnel::DeviceIdentity().publicKeys(), name, std::nullopt, {1});
    model_->store().add(*device_);
    model_->reloadDevices();
    auto [oneShot, resolver] = platform::makeOneShot<bool>();
    model_->ask(*device_, resolver);
    const QUuid id = model_->requests().back().id;
    // Its window comes at the loop's next turn; only that turn's work.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    return id;
  }
  static void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  testing::HelperTestEnvironment environment_;
  int cancels_ = 0;
  HelperWindows windows_;
  std::unique_ptr<HelperModel> model_;
  std::optional<tunnel::PairedDevice> device_;
};

TEST_F(HelperWindowsTest, ARequestWindowAnswersItsRequestOnce) {
  struct Case {
    const char* name;
    std::function<void(RequestWindow&)> act;
    bool accepted;
  };
  const Case cases[] = {
      {"Return remembering",
       [](RequestWindow& w) {
         w.findChild<QCheckBox*>()->setChecked(true);
         QTest::keyClick(&w, Qt::Key_Return);
       },
       true},
      {"Escape", [](RequestWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); }, false},
      {"closing", [](RequestWindow& w) { w.close(); }, false},
  };
  for (const auto& c : cases) {
    const QUuid id = ask(c.name);
    RequestWindow* window = windows_.requestWindow(id);
    ASSERT_NE(window, nullptr) << c.name;
    EXPECT_TRUE(window->isVisible());
    c.act(*window);
    settle();
    EXPECT_EQ(windows_.requestWindow(id), nullptr) << c.name;
    EXPECT_TRUE(model_->requests().empty()) << c.name;
    EXPECT_EQ(model_->autoAccept().contains(device_->deviceID), c.accepted) << c.name;
    EXPECT_EQ(model_->lastEvent().value_or(""), c.accepted ? "" : "Declined " + device_->name + "'s request.")
        << c.name;
  }
}

// A key event as the X server's reach the native window, with the server's key code and time.
void sendKey(QWidget& window, QEvent::Type type, Qt::Key key, quint32 code, ulong time, bool repeat = false) {
  QKeyEvent event(type, key, Qt::NoModifier, code, 0, 0, QString(), repeat);
  event.setTimestamp(time);
  QCoreApplication::sendEvent(window.windowHandle(), &event);
}

// Return (or Escape) held down since before the window came: the server repeats it as a
// release and a press of one time, which the toolkit marks as a repeat when it reads the
// two together and not when a busy loop reads them apart. Neither answers; a press after
// the key's release does.
TEST_F(HelperWindowsTest, ARepeatingKeyAnswersNothingUntilPressedAfresh) {
  struct Case {
    Qt::Key key;
    quint32 code;
    bool accepted;
  };
  for (const Case& c : {Case{Qt::Key_Return, 36, true}, Case{Qt::Key_Escape, 9, false}}) {
    SCOPED_TRACE(c.key == Qt::Key_Return ? "Return" : "Escape");
    const QUuid id = ask("Anna");
    RequestWindow* window = windows_.requestWindow(id);
    ASSERT_NE(window, nullptr);
    settle();
    ASSERT_TRUE(window->isActiveWindow());
    sendKey(*window, QEvent::KeyRelease, c.key, c.code, 1000, true);
    sendKey(*window, QEvent::KeyPress, c.key, c.code, 1000, true);
    sendKey(*window, QEvent::KeyRelease, c.key, c.code, 1040);
    sendKey(*window, QEvent::KeyPress, c.key, c.code, 1040);
    settle();
    EXPECT_EQ(windows_.requestWindow(id), window) << "a repeat answered the request";
    EXPECT_EQ(model_->requests().size(), 1u);
    EXPECT_TRUE(window->isVisible());

    sendKey(*window, QEvent::KeyRelease, c.key, c.code, 1060);
    sendKey(*window, QEvent::KeyPress, c.key, c.code, 1500);
    settle();
    EXPECT_EQ(windows_.requestWindow(id), nullptr);
    EXPECT_TRUE(model_->requests().empty());
    EXPECT_EQ(model_->lastEvent().value_or(""), c.accepted ? "" : "Declined Anna's request.");
  }
}

// Request windows are made ahead and kept after their answer; a kept one asks for its next
// request afresh: that device, the language of now, the option off, one answer. It keeps
// its native window too, whether the user answered or the model took the request away:
// making a new one at each request is what made a request slow to appear.
TEST_F(HelperWindowsTest, AKeptRequestWindowAsksTheNextRequestAfresh) {
  testing::EnvironmentGuard environment;
  environment.set("LANGUAGE", std::nullopt);
  environment.set("LC_ALL", "en_US.UTF-8");
  const QUuid first = ask("Anna");
  RequestWindow* window = windows_.requestWindow(first);
  ASSERT_NE(window, nullptr);
  ASSERT_NE(window->windowHandle(), nullptr);
  const WId native = window->windowHandle()->winId();
  window->findChild<QCheckBox*>()->setChecked(true);
  QTest::keyClick(window, Qt::Key_Escape);
  settle();
  EXPECT_EQ(model_->lastEvent().value_or(""), "Declined Anna's request.");

  environment.set("LC_ALL", "zh_CN.UTF-8");
  const QUuid second = ask("王的 iPad");
  ASSERT_EQ(windows_.requestWindow(second), window) << "the answered window was not kept";
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "连接请求");
  EXPECT_EQ(window->findChild<QLabel*>("headline")->text(), "“王的 iPad”请求远程控制这台电脑");
  EXPECT_EQ(window->findChild<QPushButton*>("accept")->text(), "接受");
  EXPECT_FALSE(window->findChild<QCheckBox*>()->isChecked());
  QTest::keyClick(window, Qt::Key_Return);
  settle();
  EXPECT_TRUE(model_->requests().empty());
  EXPECT_FALSE(model_->autoAccept().contains(device_->deviceID));
  EXPECT_EQ(model_->lastEvent().value_or(""), "Declined Anna's request.") << "the first request was answered again";

  for (const bool closed : {true, false}) {
    const QUuid next = ask("Anna");
    ASSERT_EQ(windows_.requestWindow(next), window);
    if (closed) {
      window->close();
    } else {
      model_->answer(next, false, false, false);
    }
    settle();
    EXPECT_FALSE(window->isVisible()) << (closed ? "closed" : "taken away");
    EXPECT_TRUE(model_->requests().empty());
  }
  ask("Anna");
  ASSERT_NE(window->windowHandle(), nullptr);
  EXPECT_EQ(window->windowHandle()->winId(), native) << "the window's native window was made again";
  EXPECT_TRUE(window->isVisible());
}

// A request answered or taken away in the turn it came, before its window's turn: the
// window never shows, and is kept for the next request.
TEST_F(HelperWindowsTest, ARequestGoneBeforeItsWindowsTurnShowsNoWindow) {
  const QUuid first = ask("Anna");
  RequestWindow* window = windows_.requestWindow(first);
  ASSERT_NE(window, nullptr);
  model_->answer(first, false, false, false);
  settle();
  auto [oneShot, resolver] = platform::makeOneShot<bool>();
  model_->ask(*device_, resolver);
  const QUuid second = model_->requests().back().id;
  EXPECT_EQ(windows_.requestWindow(second), window);
  model_->answer(second, false, false, false);
  settle();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(windows_.requestWindow(second), nullptr);
  EXPECT_TRUE(model_->requests().empty());
  ask("Anna");
  EXPECT_TRUE(window->isVisible());
}

TEST_F(HelperWindowsTest, TheModelsTimeOutTakesTheWindowAway) {
  const QUuid id = ask("Anna");
  ASSERT_NE(windows_.requestWindow(id), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!model_->requests().empty() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(windows_.requestWindow(id), nullptr);
  EXPECT_EQ(model_->lastEvent().value_or(""), "Nobody answered Anna's request, so it was declined.");
}

TEST_F(HelperWindowsTest, ThePairingWindowIsKeptAndItsCloseWithdrawsTheInvitation) {
  windows_.showPairing();
  PairingWindow* window = windows_.pairingWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(model_->invitation().has_value());
  EXPECT_EQ(window->content().link, PairingContent::Link::shown);
  windows_.showPairing();
  EXPECT_EQ(windows_.pairingWindow(), window);
  const int before = cancels_;
  window->close();
  settle();
  EXPECT_FALSE(model_->invitation().has_value());
  EXPECT_GT(cancels_, before);
}

// Moved and resized, closed, shown again; then the windows made anew, as the helper's next
// start makes them: the frame it had each time. With none saved it opens centred.
TEST_F(HelperWindowsTest, TheMainWindowKeepsItsFrameAcrossClosingAndANewStart) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const auto frameOf = [](const QWidget& window) { return QRect(window.pos(), window.size()); };
  windows_.showMain();
  MainWindow* main = windows_.mainWindow();
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(screen.contains(frameOf(*main))) << "the first frame is not on the screen";
  EXPECT_LE((frameOf(*main).center() - screen.center()).manhattanLength(), 1);

  main->move(screen.left() + 30, screen.top() + 10);
  main->resize(580, main->minimumHeight());
  const QRect moved = frameOf(*main);
  main->close();
  settle();
  EXPECT_EQ(HelperSettings::windowFrame(HelperSettings::kMainWindowAutosaveName),
            (WindowFrame{moved.x(), moved.y(), moved.width(), moved.height()}));
  windows_.showMain();
  EXPECT_EQ(windows_.mainWindow(), main);
  EXPECT_EQ(frameOf(*main), moved);
  main->close();

  HelperWindows started;
  started.showMain();
  ASSERT_NE(started.mainWindow(), nullptr);
  EXPECT_EQ(frameOf(*started.mainWindow()), moved);
  started.mainWindow()->close();
}

TEST(WindowPlacement, AWindowEndsOnAScreen) {
  const QRect primary(0, 0, 1280, 800);
  const QRect left(-1920, 0, 1920, 1080);
  const QSize size(560, 660);
  const QSize minimum(540, 600);
  struct Case {
    const char* name;
    std::optional<QRect> frame;
    std::vector<QRect> screens;
    QRect placed;
  };
  const Case cases[] = {
      {"nothing saved: centred on the primary screen", std::nullopt, {primary, left}, {360, 70, 560, 660}},
      {"a saved frame stands", QRect(100, 50, 700, 680), {primary}, {100, 50, 700, 680}},
      {"on the other screen", QRect(-1800, 100, 560, 660), {primary, left}, {-1800, 100, 560, 660}},
      {"across two screens: moved onto the one it mostly lies on", QRect(-200, 100, 560, 660), {primary, left},
       {0, 100, 560, 660}},
      {"partly below the screen: moved up", QRect(900, 500, 560, 660), {primary}, {720, 140, 560, 660}},
      {"its monitor gone: centred on the primary screen at its size", QRect(-1800, 100, 700, 680), {primary},
       {290, 60, 700, 680}},
      {"far off: centred", QRect(30000, 30000, 560, 660), {primary}, {360, 70, 560, 660}},
      {"larger than the screen: shrunk to it", QRect(0, 0, 2000, 1000), {primary}, {0, 0, 1280, 800}},
      {"on a small screen: never below the minimum size", std::nullopt, {QRect(0, 0, 400, 300)},
       {0, 0, 540, 600}},
      {"no screens: as saved", QRect(5, 6, 560, 660), {}, {5, 6, 560, 660}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placeWindow(c.frame, size, minimum, c.screens), c.placed);
  }
}

}  // namespace
}  // namespace helper

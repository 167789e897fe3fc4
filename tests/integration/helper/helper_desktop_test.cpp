// The helper's windows and tray icon on a real X server with a window manager (openbox) and
// a tray host (trayer), driven from outside with xdotool as a person would: the tray icon's
// click opens the panel and the panel opens the windows; a request window answers once by
// Return, by Escape and by its close button; the copy button fills the X clipboard; the QR
// code on the screen reads back as the invitation's link; a device removal asks first; and
// an icon whose tray host starts late docks within a second of it. Screenshots of every
// window in English and in Chinese go to $ZEZ_SHOTS when it is set, for looking at.
//
// The model is the real one over a host of the test's own, so nothing leaves the process.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_environment.h"
#include "helper/helper_model.h"
#include "helper/views/helper_windows.h"
#include "helper/views/main_window.h"
#include "helper/views/pairing_window.h"
#include "helper/views/request_window.h"
#include "helper/views/tray_menu.h"
#include "platform/io_pool.h"
#include "platform/one_shot.h"
#include "support/async.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/vnc_server.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

constexpr const char* kDigits = "123456789";

// The desktop every test of the process shares: an X server and a window manager. The tray
// host is each test's own, so that one test can start it late.
struct Desktop {
  std::unique_ptr<testing_support::XvfbDisplay> display;
  std::unique_ptr<ChildProcess> windowManager;
  std::filesystem::path logs;
};
Desktop* desktop = nullptr;

bool desktopTools() {
  for (const char* program : {"Xvfb", "openbox", "trayer", "xdotool", "xclip", "import", "zbarimg"}) {
    if (!testing_support::haveProgram(program)) return false;
  }
  return true;
}

struct PairingHost final : HostLink {
  void setLog(std::function<void(const std::string&)>) override {}
  void start() override {}
  void stop() override {}
  tunnel::PairingInvitation newInvitation(double) override {
    return {tunnel::DeviceIdentity().publicKeys(), platform::Bytes(16, 7),
            *platform::Url::parse("ws://127.0.0.1:9/zezudazudo/signal"), "Desk", "mac"};
  }
  void publishPairingCode(tunnel::PairingInvitation,
                          std::function<void(std::optional<tunnel::PairingCode>)> done) override {
    done(tunnel::PairingCode::parse(kDigits));
  }
  void cancelInvitation() override {}
  void endConnections(std::chrono::milliseconds) override {}
};

// Runs the event loop until `predicate` holds; false after `limit`.
template <typename Predicate>
bool pumpUntil(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}
void pump(std::chrono::milliseconds time) {
  pumpUntil([] { return false; }, time);
}

// A command run while the event loop goes on, as it must for one that asks this process
// for the clipboard; its standard output, or none when it failed.
std::optional<std::string> output(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!pumpUntil([&] { return process.state() == QProcess::NotRunning; }, 15s)) {
    process.kill();
    process.waitForFinished();
    return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  return process.readAllStandardOutput().toStdString();
}

bool xdotool(const QStringList& arguments) { return output("xdotool", arguments).has_value(); }

void clickAt(QPoint global) {
  ASSERT_TRUE(xdotool({"mousemove", QString::number(global.x()), QString::number(global.y())}));
  // The pointer's arrival first, as a hand's would: a press with no motion before it lands
  // before the toolkit has seen the pointer enter.
  pump(150ms);
  ASSERT_TRUE(xdotool({"click", "1"}));
}
void click(QWidget* widget) {
  ASSERT_NE(widget, nullptr);
  clickAt(widget->mapToGlobal(widget->rect().center()));
}

class HelperDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop) GTEST_SKIP() << "needs Xvfb, openbox, trayer, xdotool, xclip, ImageMagick and zbarimg";
    environment_.set(kHelperHomeVariable, (root_.path() / "home").string());
    environment_.set(kSignalingURLVariable, "ws://127.0.0.1:9/zezudazudo/signal");
    environment_.set(kTargetPortVariable, "1");
    environment_.set(kAutoAnswerVariable, std::nullopt);
    environment_.set(kWriteInvitationVariable, std::nullopt);
    environment_.set("XDG_CONFIG_HOME", (root_.path() / "config").string());
    english();
  }
  void TearDown() override {
    model_.reset();
    windows_.reset();
    trayHost_.reset();
  }

  void english() {
    environment_.set("LANGUAGE", std::nullopt);
    environment_.set("LC_ALL", "en_US.UTF-8");
  }
  void chinese() {
    environment_.set("LANGUAGE", "zh_CN:zh");
    environment_.set("LC_ALL", "zh_CN.UTF-8");
  }

  void startTrayHost() {
    trayHost_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "120", "--height", "28", "--SetDockType", "true", "--transparent", "false"},
        (desktop->logs / "trayer.log").string());
  }

  void startHelper() {
    windows_ = std::make_unique<HelperWindows>();
    HelperModelOptions options;
    options.hostFactory = [](HostSetup, HostCallbacks) -> std::unique_ptr<HostLink> {
      return std::make_unique<PairingHost>();
    };
    options.windows = windows_.get();
    options.computerName = "desk";
    options.loginItem = {"/home/someone/build/zezudazudo-helper", "/opt/zez"};
    model_ = std::make_unique<HelperModel>(std::move(options));
    windows_->attach(*model_);
    model_->statusChanged(tunnel::TunnelHostStatus::online());
  }

  // The icon is made once a tray host is there.
  bool iconDocked() {
    const QSystemTrayIcon* icon = windows_->tray().icon();
    return icon && icon->isVisible() && icon->geometry().isValid();
  }

  void openPanel() {
    ASSERT_TRUE(pumpUntil([&] { return iconDocked(); }, 10s)) << "the icon never docked";
    // A tray host that has just started still moves to its place on the panel; the click
    // goes where the icon has come to rest.
    QRect place;
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil(
        [&] {
          const QRect now = windows_->tray().icon()->geometry();
          if (now != place) {
            place = now;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since > 500ms;
        },
        10s));
    QMenu& menu = windows_->tray().menu();
    clickAt(windows_->tray().icon()->geometry().center());
    const bool opened = pumpUntil([&] { return menu.isVisible(); }, 5s);
    if (!opened) screenshot("failed-panel");
    ASSERT_TRUE(opened) << "a click on the icon at " << windows_->tray().icon()->geometry().center().x() << ","
                        << windows_->tray().icon()->geometry().center().y() << " opened no panel";
    pump(200ms);
  }
  void choose(const QString& text) {
    QMenu& menu = windows_->tray().menu();
    for (QAction* action : menu.actions()) {
      if (action->text() == text) return clickAt(menu.mapToGlobal(menu.actionGeometry(action).center()));
    }
    FAIL() << "the panel has no entry " << text.toStdString();
  }

  // The screen now; kept in $ZEZ_SHOTS under `name` when that is set.
  std::string screenshot(const std::string& name) {
    pump(300ms);
    const char* folder = std::getenv("ZEZ_SHOTS");
    const std::filesystem::path path =
        (folder && *folder ? std::filesystem::path(folder) : root_.path()) / (name + ".png");
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(output("import", {"-window", "root", QString::fromStdString(path.string())})) << name;
    return path.string();
  }

  tunnel::PairedDevice pair(const std::string& name) {
    tunnel::PairedDevice device(tunnel::DeviceIdentity().publicKeys(), name, std::nullopt,
                                platform::Date::now());
    model_->store().add(device);
    model_->reloadDevices();
    return device;
  }

  testing_support::TempDir root_;
  testing::EnvironmentGuard environment_;
  std::unique_ptr<ChildProcess> trayHost_;
  std::unique_ptr<HelperWindows> windows_;
  std::unique_ptr<HelperModel> model_;
};

TEST_F(HelperDesktop, TheTrayPanelOpensTheWindowsAndTheCodeGoesToTheClipboard) {
  for (const bool zh : {false, true}) {
    const std::string language = zh ? "zh" : "en";
    zh ? chinese() : english();
    startTrayHost();
    startHelper();
    pair(zh ? "王小明的 iPad" : "Anna's iPhone");

    openPanel();
    screenshot("tray-panel-" + language);
    choose(zh ? "打开 Zezudazudo 助手" : "Open Zezudazudo Helper");
    ASSERT_TRUE(pumpUntil([&] { return windows_->mainWindow() && windows_->mainWindow()->isVisible(); }, 5s));
    screenshot("main-" + language);

    openPanel();
    choose(zh ? "配对新设备…" : "Pair a Device…");
    ASSERT_TRUE(pumpUntil([&] { return windows_->pairingWindow() && windows_->pairingWindow()->isVisible(); }, 5s));
    ASSERT_TRUE(model_->invitation());
    const std::string shot = screenshot("pairing-" + language);
    const auto read = output("zbarimg", {"-q", "--raw", QString::fromStdString(shot)});
    ASSERT_TRUE(read) << "no QR code on the screen";
    EXPECT_EQ(QString::fromStdString(*read).trimmed().toStdString(), model_->invitation()->link().text());

    click(windows_->pairingWindow()->findChild<QPushButton*>("copyCode"));
    pump(200ms);
    EXPECT_EQ(output("xclip", {"-o", "-selection", "clipboard"}).value_or("(nothing)"), kDigits);

    TearDown();
  }
}

TEST_F(HelperDesktop, ARequestWindowAnswersOnceByReturnEscapeOrItsCloseButton) {
  startTrayHost();
  startHelper();
  enum class Act { key, closeButton };
  struct Case {
    const char* name;
    Act act;
    bool accepted;
  };
  const Case cases[] = {
      {"Return", Act::key, true},
      {"Escape", Act::key, false},
      {"close button", Act::closeButton, false},
  };
  platform::IoPool pool(1);
  for (const auto& c : cases) {
    const tunnel::PairedDevice device = pair(c.name);
    auto [oneShot, resolver] = platform::makeOneShot<bool>();
    model_->ask(device, resolver);
    ASSERT_EQ(model_->requests().size(), 1u);
    const QUuid id = model_->requests().back().id;
    RequestWindow* window = windows_->requestWindow(id);
    // The window takes the keyboard by itself, in the X server and in the toolkit alike (a
    // window shown again right after a key answered it once held the focus drawn as
    // inactive), and the keys go to whatever window has the focus, as a person's would.
    const std::string native = std::to_string(window->winId());
    ASSERT_TRUE(pumpUntil([&] { return output("xdotool", {"getwindowfocus", "-f"}).value_or("") == native + "\n"; },
                          5s))
        << c.name;
    ASSERT_TRUE(pumpUntil([&] { return window->isVisible() && window->isActiveWindow(); }, 5s)) << c.name;
    EXPECT_TRUE(window->isAncestorOf(QApplication::focusWidget())) << c.name << ": no control has the focus";
    if (c.act == Act::key) {
      if (c.accepted) screenshot("request-en");
      ASSERT_TRUE(xdotool({"key", c.name}));
    } else {
      // The window manager's close button, at the right end of the title bar. The toolkit
      // hears of the frame from the window manager some time after the window shows.
      const auto title = [&] { return window->geometry().top() - window->frameGeometry().top(); };
      ASSERT_TRUE(pumpUntil([&] { return title() > 8; }, 5s)) << "the window has no title bar";
      const QRect frame = window->frameGeometry();
      clickAt({frame.right() - title() / 2, frame.top() + title() / 2});
    }
    ASSERT_TRUE(pumpUntil([&] { return model_->requests().empty(); }, 5s)) << c.name << " left the request waiting";
    EXPECT_EQ(windows_->requestWindow(id), nullptr);
    EXPECT_TRUE(resolver.done());
    EXPECT_EQ(testing_support::runAwaitable(pool.context().get_executor(), oneShot.wait()), c.accepted) << c.name;
    EXPECT_EQ(model_->lastEvent().value_or(""), c.accepted ? "" : "Declined " + device.name + "'s request.")
        << c.name;
  }
  pool.stop();

  chinese();
  const tunnel::PairedDevice device = pair("王小明的 iPad");
  auto [oneShot, resolver] = platform::makeOneShot<bool>();
  model_->ask(device, resolver);
  RequestWindow* window = windows_->requestWindow(model_->requests().back().id);
  ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }, 5s));
  screenshot("request-zh");
  windows_->showMain();
  screenshot("main-request-zh");
  model_->answer(model_->requests().back().id, false, false, false);
}

TEST_F(HelperDesktop, RemovingADeviceAsksFirst) {
  startTrayHost();
  startHelper();
  const tunnel::PairedDevice kept = pair("Office iPad");
  const tunnel::PairedDevice gone = pair("Anna's iPhone");
  windows_->showMain();
  MainWindow* window = windows_->mainWindow();
  ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }, 5s));
  auto removeButton = [&](const tunnel::PairedDevice& device) -> QPushButton* {
    for (QWidget* row : window->findChildren<QWidget*>("device")) {
      if (row->isVisible() && row->property("deviceID").toString().toStdString() == device.deviceID) {
        // Scrolled to, as the user would.
        auto* button = row->findChild<QPushButton*>("remove");
        window->findChild<QScrollArea*>()->ensureWidgetVisible(button);
        pump(100ms);
        return button;
      }
    }
    return nullptr;
  };
  auto confirmation = [&] { return window->removalConfirmation() && window->removalConfirmation()->isVisible(); };
  // A click that lands while a rebuilt section is still being laid out on a busy machine
  // meets no button: the user clicks again, and so does this.
  auto askRemoval = [&](const tunnel::PairedDevice& device) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(removeButton(device));
      if (pumpUntil(confirmation, 3s)) return true;
    }
    return false;
  };

  ASSERT_TRUE(askRemoval(gone)) << "Remove asked nothing";
  screenshot("main-removal-en");
  click(window->removalConfirmation()->findChild<QPushButton*>("cancel"));
  ASSERT_TRUE(pumpUntil([&] { return !confirmation(); }, 5s));
  EXPECT_EQ(model_->paired().size(), 2u) << "cancelling removed the device";
  EXPECT_FALSE(window->removing());

  chinese();
  model_->reloadDevices();
  ASSERT_TRUE(askRemoval(gone)) << "Remove asked nothing in Chinese";
  screenshot("main-removal-zh");
  click(window->removalConfirmation()->findChild<QPushButton*>("confirmRemove"));
  ASSERT_TRUE(pumpUntil([&] { return model_->paired().size() == 1; }, 5s)) << "the confirmed removal kept the device";
  EXPECT_EQ(model_->paired()[0].deviceID, kept.deviceID);
  EXPECT_EQ(model_->store().pairedDevices().size(), 1u);
  EXPECT_FALSE(window->removing());
  pump(200ms);
  EXPECT_EQ(removeButton(gone), nullptr) << "the removed device's row stayed";
}

TEST_F(HelperDesktop, TheIconDocksWithinASecondOfATrayHostThatStartsLate) {
  startHelper();
  // As at login, when the panel comes up well after the programs that it autostarts.
  pump(20s);
  EXPECT_FALSE(iconDocked());
  const auto started = std::chrono::steady_clock::now();
  startTrayHost();
  ASSERT_TRUE(pumpUntil([&] { return iconDocked(); }, 10s)) << "the icon never docked";
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // And it works once docked.
  openPanel();
}

}  // namespace
}  // namespace helper

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace helper;
  Desktop shared;
  const bool listing = ::testing::GTEST_FLAG(list_tests);
  if (!listing && desktopTools()) {
    shared.logs = std::filesystem::temp_directory_path() / ("helper-desktop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(shared.logs);
    shared.display = std::make_unique<testing_support::XvfbDisplay>("1280x800x24");
    ::setenv("DISPLAY", shared.display->name().c_str(), 1);
    shared.windowManager = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox"},
                                                          (shared.logs / "openbox.log").string());
    // The window manager is up once it owns the screen's manager selection.
    testing_support::waitUntil([] { return testing_support::runCommand({"xdotool", "getactivewindow"}, 2s) != -1; },
                               2s);
    std::this_thread::sleep_for(500ms);
    desktop = &shared;
  }
  qputenv("QT_QPA_PLATFORM", desktop ? "xcb" : "offscreen");
  int result;
  {
    QApplication application(argc, argv);
    result = RUN_ALL_TESTS();
  }
  if (shared.windowManager) shared.windowManager->stop();
  std::error_code ignored;
  if (!shared.logs.empty()) std::filesystem::remove_all(shared.logs, ignored);
  return result;
}

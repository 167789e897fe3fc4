// The quit rules over real Qt events on the offscreen platform: Ctrl+Q in a window only
// closes the windows unless the helper asked for its end, quit-on-close is on or a
// power-off was announced; the session manager's quit event ends the helper without any
// window being asked to close (a request window would decline its request on the way).

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QTest>
#include <QWidget>

#include "helper/app_delegate.h"

namespace helper {
namespace {

class CloseCounter : public QWidget {
 public:
  int closes = 0;

 protected:
  void closeEvent(QCloseEvent* event) override {
    ++closes;
    QWidget::closeEvent(event);
  }
};

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate_.finishLaunching();
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  void pressCtrlQ() {
    QTest::keyClick(window_.windowHandle(), Qt::Key_Q, Qt::ControlModifier);
    QCoreApplication::processEvents();
  }

  bool quitRequested_ = false;
  bool quitOnClose_ = false;
  int closedAll_ = 0;
  int terminated_ = 0;
  AppDelegate delegate_{{
      [this] { return quitRequested_; },
      [this] { return quitOnClose_; },
      [this] { ++closedAll_; },
      [this] { ++terminated_; },
  }};
  CloseCounter window_;
};

TEST_F(AppDelegateTest, CtrlQEndsTheHelperOnlyWhenARuleSaysSo) {
  struct Case {
    const char* name;
    bool quitRequested, quitOnClose, poweringOff, terminates;
  };
  const Case cases[] = {
      {"nothing: the windows close", false, false, false, false},
      {"the helper asked", true, false, false, true},
      {"quit on close", false, true, false, true},
      {"power-off announced", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quitRequested_ = c.quitRequested;
    quitOnClose_ = c.quitOnClose;
    if (c.poweringOff) delegate_.systemWillPowerOff();
    closedAll_ = terminated_ = 0;
    pressCtrlQ();
    EXPECT_EQ(terminated_, c.terminates ? 1 : 0);
    EXPECT_EQ(closedAll_, c.terminates ? 0 : 1);
  }
  EXPECT_TRUE(delegate_.systemIsShuttingDown()) << "once announced, for good";
}

TEST_F(AppDelegateTest, OtherKeysAreTheWindowsOwn) {
  QTest::keyClick(window_.windowHandle(), Qt::Key_Q);
  QTest::keyClick(window_.windowHandle(), Qt::Key_W, Qt::ControlModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(closedAll_ + terminated_, 0);
}

TEST_F(AppDelegateTest, TheSessionManagersQuitEndsTheHelperAndClosesNoWindow) {
  // What the X session manager's "die" turns into.
  QEvent quit(QEvent::Quit);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
  EXPECT_EQ(terminated_, 1);
  EXPECT_EQ(closedAll_, 0);
  EXPECT_EQ(window_.closes, 0);
  EXPECT_TRUE(window_.isVisible());
}

}  // namespace
}  // namespace helper

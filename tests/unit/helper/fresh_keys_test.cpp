// A window's keys pass only when pressed afresh while it is active: a key that the server
// has down when the window becomes active counts once it has been let go and pressed again,
// even where its repeats come as presses alone; any other key counts at once.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include "helper/views/fresh_keys.h"

namespace helper {
namespace {

class FreshKeysTest : public ::testing::Test {
 protected:
  FreshKeysTest() {
    auto* layout = new QVBoxLayout(&dialog_);
    auto* button = new QPushButton("Accept", &dialog_);
    button->setDefault(true);
    layout->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, [this] { ++clicks_; });
    QObject::connect(&dialog_, &QDialog::rejected, [this] { ++rejects_; });
    new FreshKeys(dialog_, [this] { return down_; });
  }

  static void activate(QWidget& window) {
    window.show();
    window.activateWindow();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(window.isActiveWindow());
  }
  void key(QEvent::Type type, Qt::Key key, quint32 code, ulong time) {
    QKeyEvent event(type, key, Qt::NoModifier, code, 0, 0);
    event.setTimestamp(time);
    QCoreApplication::sendEvent(dialog_.windowHandle(), &event);
  }

  QDialog dialog_;
  std::bitset<256> down_;
  int clicks_ = 0;
  int rejects_ = 0;
};

TEST_F(FreshKeysTest, AKeyDownAsTheWindowBecomesActiveCountsOncePressedAgain) {
  down_.set(36);
  activate(dialog_);
  key(QEvent::KeyPress, Qt::Key_Return, 36, 1000);
  key(QEvent::KeyPress, Qt::Key_Return, 36, 1040);
  EXPECT_EQ(clicks_, 0);
  key(QEvent::KeyRelease, Qt::Key_Return, 36, 1100);
  key(QEvent::KeyPress, Qt::Key_Return, 36, 1400);
  EXPECT_EQ(clicks_, 1);

  key(QEvent::KeyPress, Qt::Key_Escape, 9, 1500);
  EXPECT_EQ(rejects_, 1) << "a key that was up counts at once";
}

// Each activation asks again: the key let go since is no longer held, and one held now is.
TEST_F(FreshKeysTest, EveryActivationReadsTheKeysAgain) {
  down_.set(36);
  activate(dialog_);
  QWidget other;
  activate(other);
  down_.reset();
  down_.set(9);
  activate(dialog_);
  key(QEvent::KeyPress, Qt::Key_Escape, 9, 2000);
  EXPECT_EQ(rejects_, 0);
  key(QEvent::KeyPress, Qt::Key_Return, 36, 2100);
  EXPECT_EQ(clicks_, 1);
}

}  // namespace
}  // namespace helper

#pragma once

// Lets a window's keys through only when they are pressed afresh while the window is the
// active one. A key that was already down when the window became active, held on from typing
// in another program, and the presses that the keyboard's auto-repeat makes of it reach
// nothing; the key counts again once it has been let go and pressed anew. For the request
// window, whose Return accepts: someone pressing Enter elsewhere just as the window comes up
// must not grant control of the screen.

#include <QObject>
#include <QPointer>

#include <array>
#include <bitset>
#include <functional>

class QKeyEvent;
class QWidget;
class QWindow;

namespace helper {

class FreshKeys : public QObject {
  Q_OBJECT

 public:
  // Which keys are down at this moment, by native key code (the X server's key codes).
  using KeysDown = std::function<std::bitset<256>()>;

  // Watches `window`'s keys for as long as both live. Without `keysDown` the X server is
  // asked, and elsewhere (the offscreen platform) no key counts as down.
  explicit FreshKeys(QWidget& window, KeysDown keysDown = {});

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The keys go to the native window first, and from it to whichever control has the focus.
  void watchNativeWindow();
  bool letThrough(const QKeyEvent& key);

  QWidget& window_;
  KeysDown keysDown_;
  QPointer<QWindow> native_;
  // Down when the window became active, and not let go since.
  std::bitset<256> held_;
  // Pressed while the window was active, with the press let through.
  std::bitset<256> pressed_;
  // The time of each key's last release. Auto-repeat sends a release and a press of one
  // time; the toolkit marks the two as a repeat only when it finds them together, and a
  // busy loop may read them apart.
  std::array<unsigned long, 256> releasedAt_{};
  std::bitset<256> released_;
};

}  // namespace helper

#include "helper/views/fresh_keys.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include "platform/x11/keys_down.h"

namespace helper {
namespace {

std::bitset<256> keysDownOnX11() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return {};
  return platform::x11::keysDown(x11->connection());
}

}  // namespace

FreshKeys::FreshKeys(QWidget& window, KeysDown keysDown)
    : QObject(&window), window_(window), keysDown_(keysDown ? std::move(keysDown) : keysDownOnX11) {
  window_.installEventFilter(this);
  watchNativeWindow();
}

void FreshKeys::watchNativeWindow() {
  QWindow* native = window_.windowHandle();
  if (native == native_) return;
  if (native_) native_->removeEventFilter(this);
  native_ = native;
  if (native_) native_->installEventFilter(this);
}

bool FreshKeys::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &window_) {
    switch (event->type()) {
      case QEvent::Show:
      case QEvent::WinIdChange:
        watchNativeWindow();
        break;
      // Before any key that comes to it: the toolkit hears the window take the keyboard
      // before it reads the keys sent there afterwards.
      case QEvent::WindowActivate:
        held_ = keysDown_();
        pressed_.reset();
        released_.reset();
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    return !letThrough(*static_cast<QKeyEvent*>(event));
  }
  return QObject::eventFilter(watched, event);
}

bool FreshKeys::letThrough(const QKeyEvent& key) {
  if (key.isAutoRepeat()) return false;
  const std::size_t code = key.nativeScanCode() < held_.size() ? key.nativeScanCode() : 0;
  if (key.type() == QEvent::KeyRelease) {
    released_.set(code);
    releasedAt_[code] = key.timestamp();
    const bool wasPressed = pressed_.test(code);
    pressed_.reset(code);
    return wasPressed;
  }
  // (An event without a time, made up in the program, is no half of a repeat.)
  if (released_.test(code) && key.timestamp() != 0 && releasedAt_[code] == key.timestamp()) return false;
  if (held_.test(code) && !released_.test(code)) return false;
  held_.reset(code);
  pressed_.set(code);
  return true;
}

}  // namespace helper

#include "helper/app_delegate.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QSessionManager>
#include <QWindow>

#include "platform/desktop/shutdown_watch.h"

namespace helper {
namespace {

// The login item starts the helper at every login; a copy restored by the session manager
// as well would only hand over to it.
void neverRestart(QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); }

// The desktop's quit key, and Ctrl+Q where a platform names none (the offscreen one).
bool isQuitKey(const QKeyEvent& key) {
  return key.matches(QKeySequence::Quit) || key.keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_Q);
}

}  // namespace

AppDelegate::AppDelegate(AppDelegateHooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {
  if (!hooks_.terminate) hooks_.terminate = [] { QCoreApplication::exit(0); };
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::finishLaunching() {
  QCoreApplication::instance()->installEventFilter(this);
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(application, &QGuiApplication::commitDataRequest, this, neverRestart, Qt::DirectConnection);
    connect(application, &QGuiApplication::saveStateRequest, this, neverRestart, Qt::DirectConnection);
  }
  shutdownWatch_ = std::make_unique<platform::ShutdownWatch>([this] { systemWillPowerOff(); });
}

bool AppDelegate::applicationShouldTerminate(QuitSource source) {
  const bool now = (hooks_.quitRequested && hooks_.quitRequested()) || (hooks_.quitOnClose && hooks_.quitOnClose()) ||
                   source == QuitSource::outside || systemIsShuttingDown_;
  if (now) {
    hooks_.terminate();
  } else if (hooks_.closeAll) {
    hooks_.closeAll();
  }
  return now;
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    // The session manager's "die" reaches the application as a quit event, which Qt would
    // answer by closing every window first.
    case QEvent::Quit:
      if (watched == QCoreApplication::instance()) {
        applicationShouldTerminate(QuitSource::outside);
        return true;
      }
      break;
    case QEvent::KeyPress:
      if (watched->isWindowType() && isQuitKey(*static_cast<QKeyEvent*>(event))) {
        applicationShouldTerminate(QuitSource::command);
        return true;
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace helper

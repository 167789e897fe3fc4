#pragma once

// What the helper does when it is asked to quit, and the desktop's signs that the session
// or the machine is ending. An ordinary quit command (Ctrl+Q in one of the helper's windows)
// only closes the main and the pairing window and leaves the helper in the tray, unless the
// helper asked for its own end (the menu's quit), the quit-on-close option is on, or logind
// has announced a power-off. A quit that comes from outside ends it at once: SIGTERM,
// SIGINT and SIGHUP, as session managers and logind end a session's programs, and the X
// session manager's "die".

#include <QObject>

#include <functional>
#include <memory>

namespace platform {
class ShutdownWatch;
}

namespace helper {

struct AppDelegateHooks {
  // The helper itself asked to end (the menu's quit, or closing the main window with
  // quit-on-close on).
  std::function<bool()> quitRequested;
  std::function<bool()> quitOnClose;
  // Closes the main and the pairing window; request windows stay.
  std::function<void()> closeAll;
  // Ends the event loop with status 0, without asking any window to close: a request
  // window that closed would decline its request on the way out.
  std::function<void()> terminate;
};

enum class QuitSource {
  // A quit command of the user's in one of the helper's windows.
  command,
  // A signal or the session manager.
  outside,
};

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  explicit AppDelegate(AppDelegateHooks hooks, QObject* parent = nullptr);
  ~AppDelegate() override;

  // Takes the quit shortcut and the session manager's requests on the application, and
  // starts watching for logind's power-off announcement. On the GUI thread, once the
  // application exists.
  void finishLaunching();

  bool systemIsShuttingDown() const { return systemIsShuttingDown_; }
  void systemWillPowerOff() { systemIsShuttingDown_ = true; }

  // Decides one quit request; true when it ends the helper.
  bool applicationShouldTerminate(QuitSource source);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppDelegateHooks hooks_;
  bool systemIsShuttingDown_ = false;
  std::unique_ptr<platform::ShutdownWatch> shutdownWatch_;
};

}  // namespace helper

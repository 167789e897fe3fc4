#pragma once

// Whether the session shows tray icons through StatusNotifierItem, and the moment it starts
// to: the watcher service org.kde.StatusNotifierWatcher on the session bus with a host
// registered, the same test that Qt makes, once, when its first tray icon is made. The
// watch calls `onHost` on the GUI thread when it finds one, at its start or later: the
// watcher coming onto the bus, or its StatusNotifierHostRegistered signal. Without a session
// bus it never does.

#include <QObject>

#include <functional>

namespace platform {

class StatusNotifierWatch : public QObject {
  Q_OBJECT

 public:
  explicit StatusNotifierWatch(std::function<void()> onHost, QObject* parent = nullptr);
  ~StatusNotifierWatch() override;

  // False when the session bus could not be reached.
  bool watching() const { return watching_; }

  // Whether a host is registered now, asked and waited for, as Qt asks the first time it
  // looks for a tray; its icons go where that one answer said for the rest of the process.
  static bool hostRegistered();

 private slots:
  void ask();

 private:
  std::function<void()> onHost_;
  bool watching_ = false;
};

}  // namespace platform

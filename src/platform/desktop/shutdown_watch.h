#pragma once

// logind's word that the machine is about to power off or restart: its PrepareForShutdown
// signal on the system bus, with true, from the owner of org.freedesktop.login1 alone (any
// program on the bus may send a signal of that name). The watch calls `onShutdown` on the
// GUI thread for each such announcement. Where there is no system bus, as in containers,
// the announcement never comes. Nothing is delayed: no inhibitor lock is taken.

#include <QObject>

#include <functional>

namespace platform {

class ShutdownWatch : public QObject {
  Q_OBJECT

 public:
  explicit ShutdownWatch(std::function<void()> onShutdown, QObject* parent = nullptr);
  ~ShutdownWatch() override;

  // False when the system bus could not be reached.
  bool watching() const { return watching_; }

 private slots:
  void prepareForShutdown(bool starting);

 private:
  std::function<void()> onShutdown_;
  bool watching_ = false;
};

}  // namespace platform

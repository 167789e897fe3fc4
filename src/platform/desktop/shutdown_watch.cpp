#include "platform/desktop/shutdown_watch.h"

#include <QDBusConnection>

namespace platform {
namespace {

constexpr char kService[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kInterface[] = "org.freedesktop.login1.Manager";
constexpr char kSignal[] = "PrepareForShutdown";

}  // namespace

ShutdownWatch::ShutdownWatch(std::function<void()> onShutdown, QObject* parent)
    : QObject(parent), onShutdown_(std::move(onShutdown)) {
  QDBusConnection bus = QDBusConnection::systemBus();
  // Naming the service makes the bus deliver the signal only from that name's owner.
  watching_ = bus.isConnected() &&
              bus.connect(kService, kPath, kInterface, kSignal, this, SLOT(prepareForShutdown(bool)));
}

ShutdownWatch::~ShutdownWatch() {
  if (watching_) {
    QDBusConnection::systemBus().disconnect(kService, kPath, kInterface, kSignal, this,
                                            SLOT(prepareForShutdown(bool)));
  }
}

// False follows a shutdown that was called off; what was announced stays announced.
void ShutdownWatch::prepareForShutdown(bool starting) {
  if (starting && onShutdown_) onShutdown_();
}

}  // namespace platform

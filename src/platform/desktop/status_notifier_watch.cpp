/*
 * Follows whether a StatusNotifierItem host is registered by joining two D-Bus notices to one
 * question. The constructor subscribes to the watcher service's appearance and to its host signal;
 * both lead to ask(), which reads the watcher's property and calls onHost_ only on a true answer.
 * hostRegistered() sends the same question but blocks for the reply. onHost_ can run more than
 * once, since each true answer calls it.
 */
#include "platform/desktop/status_notifier_watch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace platform {
namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";
constexpr char kHostRegistered[] = "StatusNotifierHostRegistered";

QDBusMessage hostRegisteredQuestion() {
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, "org.freedesktop.DBus.Properties", "Get");
  get << QString(kWatcherInterface) << QString("IsStatusNotifierHostRegistered");
  return get;
}

}  // namespace

StatusNotifierWatch::StatusNotifierWatch(std::function<void()> onHost, QObject* parent)
    : QObject(parent), onHost_(std::move(onHost)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  watching_ = true;
  auto* services = new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration, this);
  connect(services, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierWatch::ask);
  // A host that registers with a watcher that was there first: the watcher says so.
  bus.connect(kWatcherService, kWatcherPath, kWatcherInterface, kHostRegistered, this, SLOT(ask()));
  // Asked last, after both subscriptions, so that a host registering in between is not missed; one
  // already there is found by this question.
  ask();
}

StatusNotifierWatch::~StatusNotifierWatch() {
  if (watching_) QDBusConnection::sessionBus().disconnect(kWatcherService, kWatcherPath, kWatcherInterface, kHostRegistered, this, SLOT(ask()));
}

bool StatusNotifierWatch::hostRegistered() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  const QDBusReply<QDBusVariant> reply = bus.call(hostRegisteredQuestion());
  // An error reply, as when no watcher owns the name, counts as no host.
  return reply.isValid() && reply.value().variant().toBool();
}

// Asked without waiting: a bus that is slow to answer must not hold up the GUI thread.
void StatusNotifierWatch::ask() {
  // A child of this object, so an answer that comes after the watch is destroyed reaches no
  // callback.
  auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(hostRegisteredQuestion()), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (reply.isValid() && reply.value().variant().toBool() && onHost_) onHost_();
  });
}

}  // namespace platform

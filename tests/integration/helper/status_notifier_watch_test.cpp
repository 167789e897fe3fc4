// The StatusNotifierItem tray's watcher, from a watcher of the test's own on a private bus
// that stands in for the session bus: no word while there is no watcher or the watcher has
// no host; a word when a host registers with it, and at once for a watch made while a host
// is there.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <chrono>

#include "platform/desktop/status_notifier_watch.h"
#include "support/private_bus.h"
#include "unit/helper/environment_guard.h"
#include "unit/helper/event_loop.h"

// As in the shutdown watch's test: Qt D-Bus's own thread may leave its private data behind
// at the program's end. (Read by the leak sanitizer of the sanitizer builds; this program only.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6Core.so\nleak:libQt6DBus.so\n"; }

namespace platform {
namespace {

using namespace std::chrono_literals;
using helper::testing::pumpUntil;

// Answers the one property a tray application asks the watcher about.
struct FakeWatcher final : QDBusVirtualObject {
  bool hostRegistered = false;
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != "org.freedesktop.DBus.Properties" || message.member() != "Get") return false;
    const bool asked = message.arguments().value(1).toString() == "IsStatusNotifierHostRegistered";
    connection.send(asked ? message.createReply(QVariant::fromValue(QDBusVariant(hostRegistered)))
                          : message.createErrorReply(QDBusError::UnknownProperty, "no such property"));
    return true;
  }
};

TEST(StatusNotifierWatch, HearsAHostComeToTheWatcher) {
  if (!testing_support::PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
  helper::testing::coreApplication();
  const testing_support::PrivateBus bus;
  helper::testing::EnvironmentGuard environment;
  environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());

  int heard = 0;
  StatusNotifierWatch watch([&] { ++heard; });
  ASSERT_TRUE(watch.watching());
  EXPECT_FALSE(pumpUntil([&] { return heard > 0; }, 300ms)) << "a word with no watcher on the bus";

  QDBusConnection watcher = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "watcher");
  ASSERT_TRUE(watcher.isConnected());
  FakeWatcher fake;
  ASSERT_TRUE(watcher.registerVirtualObject("/StatusNotifierWatcher", &fake));
  ASSERT_TRUE(watcher.registerService("org.kde.StatusNotifierWatcher"));
  EXPECT_FALSE(pumpUntil([&] { return heard > 0; }, 500ms)) << "a word for a watcher without a host";

  fake.hostRegistered = true;
  ASSERT_TRUE(watcher.send(QDBusMessage::createSignal("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                                      "StatusNotifierHostRegistered")));
  EXPECT_TRUE(pumpUntil([&] { return heard > 0; }, 10s)) << "the host's registration was not heard";

  int heardLater = 0;
  StatusNotifierWatch later([&] { ++heardLater; });
  EXPECT_TRUE(pumpUntil([&] { return heardLater > 0; }, 10s)) << "a host already there was not found";

  watcher.unregisterService("org.kde.StatusNotifierWatcher");
  QDBusConnection::disconnectFromBus("watcher");
}

}  // namespace
}  // namespace platform

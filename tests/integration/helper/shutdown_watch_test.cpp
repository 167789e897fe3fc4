// logind's power-off announcement, from a logind of the test's own on a private bus that
// stands in for the system bus: PrepareForShutdown(true) from the owner of
// org.freedesktop.login1 is heard; the same signal from another program on the bus, and a
// shutdown called off (false), are not.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <chrono>
#include <thread>

#include "platform/desktop/shutdown_watch.h"
#include "support/private_bus.h"
#include "unit/helper/environment_guard.h"
#include "unit/helper/event_loop.h"

// A failed connection to the system bus leaves Qt D-Bus's private data to its own thread,
// which a program that ends at once may leave unfinished: that is Qt's to free, not ours.
// (Read by the leak sanitizer of the sanitizer builds; this program only.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6Core.so\nleak:libQt6DBus.so\n"; }

namespace platform {
namespace {

using namespace std::chrono_literals;

void pump(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
}

void announce(QDBusConnection& from, bool starting) {
  QDBusMessage signal =
      QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown");
  signal << starting;
  ASSERT_TRUE(from.send(signal));
}

TEST(ShutdownWatch, HearsLogindsPowerOffAndNobodyElses) {
  if (!testing_support::PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
  helper::testing::coreApplication();
  const testing_support::PrivateBus bus;
  helper::testing::EnvironmentGuard environment;
  environment.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

  QDBusConnection logind = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "logind");
  QDBusConnection stranger = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "stranger");
  ASSERT_TRUE(logind.isConnected() && stranger.isConnected());
  ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));

  int heard = 0;
  ShutdownWatch watch([&] { ++heard; });
  ASSERT_TRUE(watch.watching());
  // The watch learns the name's owner from the bus in its own time: announce until heard.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (heard == 0 && std::chrono::steady_clock::now() < deadline) {
    announce(logind, true);
    pump(100ms);
  }
  ASSERT_GE(heard, 1) << "logind's announcement was not heard";
  pump(300ms);
  const int before = heard;

  for (int i = 0; i < 5; ++i) {
    announce(stranger, true);
    announce(logind, false);
  }
  pump(700ms);
  EXPECT_EQ(heard, before);

  QDBusConnection::disconnectFromBus("logind");
  QDBusConnection::disconnectFromBus("stranger");
}

TEST(ShutdownWatch, NoSystemBusIsNoWatch) {
  helper::testing::coreApplication();
  helper::testing::EnvironmentGuard environment;
  environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zezudazudo-test-bus");
  ShutdownWatch watch([] {});
  EXPECT_FALSE(watch.watching());
}

}  // namespace
}  // namespace platform

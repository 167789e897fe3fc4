// fake-logind: takes the name org.freedesktop.login1 on the system bus that
// DBUS_SYSTEM_BUS_ADDRESS names (a private bus of a test), prints "ready", then for each
// line "true" or "false" on its standard input sends PrepareForShutdown with that value, as
// logind does before a power-off and when one is called off. Ends at the end of its input.

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSocketNotifier>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected() || !bus.registerService("org.freedesktop.login1")) {
    std::fprintf(stderr, "fake-logind: cannot own org.freedesktop.login1 on the system bus\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
      QCoreApplication::exit(0);
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(count));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line != "true" && line != "false") continue;
      QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                       "PrepareForShutdown");
      signal << (line == "true");
      bus.send(signal);
      std::printf("sent %s\n", line.c_str());
      std::fflush(stdout);
    }
  });
  return QCoreApplication::exec();
}

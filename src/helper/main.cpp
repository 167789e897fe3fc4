// zezudazudo-helper: keeps this computer reachable for its paired controllers. One
// instance runs per user and store folder; a second launch hands over to the first and
// ends. It ends with status 0 on SIGTERM, SIGINT or SIGHUP and when the X session manager
// ends the session; Ctrl+Q only closes its windows (the quit rules are AppDelegate's). It
// closes nothing explicitly on the way out: controllers notice through their idle time-out
// and the server through the dropped session.
//   zezudazudo-helper [--login-item]

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "helper/app_delegate.h"
#include "helper/application_identifier.h"
#include "helper/helper_environment.h"
#include "helper/helper_model.h"
#include "helper/screen_service.h"
#include "helper/views/helper_windows.h"
#include "platform/xdg_directories.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// Per user and store folder, so that test instances with homes of their own run side by
// side while two copies with one identity, which would replace each other at the server,
// cannot.
QString instanceName() {
  const auto home = helper::environmentValue(helper::kHelperHomeVariable);
  const std::string folder = home && !home->empty() ? *home : (platform::dataHome() / "Zezudazudo Helper").string();
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(folder), QCryptographicHash::Sha256).toHex().left(16);
  return QString("%1-%2-%3").arg(helper::kApplicationIdentifier).arg(::getuid()).arg(QString::fromLatin1(digest));
}

// True when another instance took the message.
bool handOver(const QString& name, bool loginItem) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(1000)) return false;
  socket.write(loginItem ? "login-item\n" : "reopen\n");
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Without any display the helper still serves, headless.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // Read after Qt has taken its own arguments out (a session manager's -session, say).
  QApplication application(argc, argv);
  bool loginItem = false;  // the autostart entry's launch: no window at start
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--login-item") == 0) {
      loginItem = true;
    } else {
      std::fprintf(stderr, "usage: zezudazudo-helper [--login-item]\n");
      return 2;
    }
  }
  // The helper lives in the tray: closing its last window ends nothing.
  QApplication::setQuitOnLastWindowClosed(false);
  const QString name = instanceName();
  if (handOver(name, loginItem)) return 0;
  QLocalServer instance;
  instance.setSocketOptions(QLocalServer::UserAccessOption);
  if (!instance.listen(name)) {
    // A socket left by an instance that died: nobody answered on it.
    QLocalServer::removeServer(name);
    instance.listen(name);
  }

  // A signal during the start is answered once the event loop runs.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);

  // All live as long as the process: it ends through _Exit below, so none is torn down.
  helper::HelperWindows windows;
  helper::HelperModelOptions options;
  options.windows = &windows;
  options.screenService = helper::makeScreenService({}, {});
  helper::HelperModel model(std::move(options));
  windows.attach(model);
  helper::AppDelegate delegate({
      [&windows] { return windows.quitRequested(); },
      [&model] { return model.quitOnClose(); },
      [&windows] { windows.closeAll(); },
      {},
  });
  delegate.finishLaunching();

  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated,
                   [&delegate] { delegate.applicationShouldTerminate(helper::QuitSource::outside); });

  if (!loginItem) windows.showMain();
  // A later launch shows the main window, unless the login item started it.
  QObject::connect(&instance, &QLocalServer::newConnection, [&instance, &windows] {
    while (QLocalSocket* other = instance.nextPendingConnection()) {
      QObject::connect(other, &QLocalSocket::readyRead, other, [other, &windows] {
        while (other->canReadLine()) {
          if (other->readLine().trimmed() == "reopen") windows.showMain();
        }
      });
      QObject::connect(other, &QLocalSocket::disconnected, other, &QObject::deleteLater);
    }
  });
  const int status = QCoreApplication::exec();
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the host and its connections still run: ending here skips the destructors
  // that would race them.
  std::_Exit(status);
}

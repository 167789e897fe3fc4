// zezudazudo-helper: keeps this computer reachable for its paired controllers. One
// instance runs per user and store folder; a second launch hands over to the first and
// ends with status 0, one that can neither hand over nor take the guard with status 1. A
// display that cannot be reached ends it with status 1, a wrong argument with status 2. It
// ends with status 0 on SIGTERM, SIGINT or SIGHUP and when the X session manager ends the
// session; Ctrl+Q only closes its windows (the quit rules are AppDelegate's). On the way
// out it only resets its tunnel connections, so that controllers see the end at once; the
// server notices the dropped session.
//   zezudazudo-helper [--login-item] [--help] [--version]

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "helper/app_delegate.h"
#include "helper/display_check.h"
#include "helper/helper_environment.h"
#include "helper/helper_log.h"
#include "helper/helper_model.h"
#include "helper/helper_settings.h"
#include "helper/helper_store.h"
#include "helper/login_item.h"
#include "helper/screen_service.h"
#include "helper/single_instance.h"
#include "helper/views/helper_windows.h"

namespace {

constexpr const char* kProgram = "zezudazudo-helper";

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// Read before Qt starts, so that --help and --version need no display. Qt's own options are
// not taken: nothing here passes them, and a session manager's restart is switched off.
// Returns the status to end with, or none to run.
std::optional<int> readCommandLine(int argc, char** argv, bool& loginItem) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(
      "Keeps this computer reachable for its paired controllers and serves their connections. One copy runs\n"
      "per user; launching it again shows the running copy's window.");
  const QCommandLineOption help(QStringList{"h", "help"}, "Shows this help and ends.");
  const QCommandLineOption version("version", "Shows the version and ends.");
  const QCommandLineOption login(QString::fromLatin1(helper::LoginItem::kArgument).mid(2),
                                 "Started by the login item: no window opens at the start.");
  parser.addOptions({help, version, login});
  if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
    const QString error = parser.errorText().isEmpty()
                              ? "Unexpected argument '" + parser.positionalArguments().constFirst() + "'."
                              : parser.errorText();
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", kProgram, qPrintable(error));
    return 2;
  }
  if (parser.isSet(help)) {
    // Without an application the parser cannot name the program.
    QString text = parser.helpText();
    text.replace("<executable_name>", kProgram);
    std::fputs(qPrintable(text), stdout);
    return 0;
  }
  if (parser.isSet(version)) {
    std::printf("%s %s\n", kProgram, helper::helperVersion().c_str());
    return 0;
  }
  loginItem = parser.isSet(login);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  bool loginItem = false;  // the autostart entry's launch: no window at start
  if (const auto status = readCommandLine(argc, argv, loginItem)) return *status;
  // Without any display the helper still serves, headless.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // A display that is named but gone ends the helper here, with its reason, instead of in
  // Qt's abort. Serving headless instead would keep the one copy's place from the next
  // launch on the desktop that comes back, whose window would then open nowhere.
  if (const auto display = helper::displayToCheck()) {
    if (const auto reason = helper::unreachableDisplayReason(*display)) {
      helper::logLine("Zezudazudo Helper: cannot start without its X display: " + *reason);
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  QApplication application(argc, argv);
  // The helper lives in the tray: closing its last window ends nothing.
  QApplication::setQuitOnLastWindowClosed(false);
  helper::SingleInstance instance({helper::HelperStore::folder(), helper::environmentValue("XDG_RUNTIME_DIR")});
  const char* message = loginItem ? helper::SingleInstance::kLoginItemMessage : helper::SingleInstance::kReopenMessage;
  switch (instance.start(message)) {
    case helper::InstanceStart::handedOver:
      helper::logLine("Zezudazudo Helper: another copy runs for this user and store; it took over this launch");
      return 0;
    case helper::InstanceStart::unanswered:
      helper::logLine("Zezudazudo Helper: not started: " + instance.problem());
      return 1;
    // Another copy could go online beside this one with the same identity, and each would
    // replace the other at the server.
    case helper::InstanceStart::unguarded:
      helper::logLine("Zezudazudo Helper: not started: nothing would keep a second copy from running beside this "
                      "one: " + instance.problem());
      return 1;
    case helper::InstanceStart::first:
      if (!instance.problem().empty()) helper::logLine("Zezudazudo Helper: " + instance.problem());
      break;
  }
  if (!instance.paths().runtimeFolderRefused.empty()) {
    helper::logLine("Zezudazudo Helper: " + instance.paths().runtimeFolderRefused +
                    "; the instance socket is in the store folder instead");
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
  QObject::connect(&instance, &helper::SingleInstance::reopenRequested, &windows, [&windows] { windows.showMain(); });
  const int status = QCoreApplication::exec();
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the host and its connections still run: ending here skips the destructors
  // that would race them.
  std::_Exit(status);
}

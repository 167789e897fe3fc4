// The helper's windows while the model is busy: a model update every 10 ms (status, Screen
// Sharing, a device's switch, a request coming and going, a device list republished as it
// was) for a minute, with the main window, the pairing window and the tray menu open. Each
// step is timed from the model's change through the views' redraw to the finished paint of
// what it changed, and what it left for the loop's next turn as a turn of its own; p50, p99
// and the maximum against the 16 ms of one frame, and a request window's own first paint,
// which its expose brings at a later turn. Beside it, the floor Qt itself sets: a plain
// window with as many labels as the main window, every text set again and painted, at the
// same pace. The two take turns in rounds, each going first in every other one.
//   helper_repaint_bench [--seconds N] [--rounds N]   (any Qt platform; offscreen when DISPLAY
//                                                     is unset)

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QLabel>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "command_line/command_line.h"
#include "helper/helper_environment.h"
#include "helper/helper_model.h"
#include "helper/views/helper_windows.h"
#include "helper/views/main_window.h"
#include "helper/views/pairing_window.h"
#include "helper/views/request_window.h"
#include "platform/one_shot.h"
#include "support/signal_cleanup.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct QuietHost final : helper::HostLink {
  void setLog(std::function<void(const std::string&)>) override {}
  void start() override {}
  void stop() override {}
  tunnel::PairingInvitation newInvitation(double) override {
    return {tunnel::DeviceIdentity().publicKeys(), platform::Bytes(16, 3),
            *platform::Url::parse("ws://127.0.0.1:9/zezudazudo/signal"), "Bench", "mac"};
  }
  void publishPairingCode(tunnel::PairingInvitation,
                          std::function<void(std::optional<tunnel::PairingCode>)> done) override {
    done(tunnel::PairingCode::parse("123456789"));
  }
  void cancelInvitation() override {}
  void endConnections(std::chrono::milliseconds) override {}
};

struct Figures {
  double p50, p99, max;
  std::size_t over;
  std::size_t count;
};

Figures figuresOf(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  const auto over = static_cast<std::size_t>(std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 16; }));
  return {at(0.5), at(0.99), ms.back(), over, ms.size()};
}

// Runs `step` every 10 ms for `seconds` inside a running event loop, as the helper runs:
// rows taken away go at the loop's next turn, not at its end. The time each step took, in
// milliseconds.
struct Phases {
  std::vector<double> change, layout, paint, nextTurn;
};

std::vector<double> paced(double seconds, const std::function<void(std::size_t)>& step,
                          const std::function<void(std::size_t)>& untimed = {}, Phases* phases = nullptr) {
  std::vector<double> ms;
  QEventLoop loop;
  QTimer pace;
  pace.setTimerType(Qt::PreciseTimer);
  pace.setInterval(10);
  std::size_t i = 0;
  QObject::connect(&pace, &QTimer::timeout, [&] {
    if (untimed) untimed(i);
    const auto start = Clock::now();
    step(i++);
    const auto changed = Clock::now();
    // What the change left to do, done now as the next turn of the loop would: layouts,
    // then the paint of every dirty region.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const auto laidOut = Clock::now();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    const auto painted = Clock::now();
    // What the change left for the loop's next turn (a request window is shown there),
    // timed as a turn of its own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    const auto nextTurn = Clock::now();
    const auto millis = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    ms.push_back(millis(painted - start));
    if (phases) {
      phases->change.push_back(millis(changed - start));
      phases->layout.push_back(millis(laidOut - changed));
      phases->paint.push_back(millis(painted - laidOut));
      phases->nextTurn.push_back(millis(nextTurn - painted));
    }
  });
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  pace.start();
  loop.exec();
  return ms;
}

// A window's first paint comes with the window system's expose event, at a later turn of
// the loop than the step that showed it. Each request window's expose is timed here as it
// is handled, and so is the wait from the request's coming until its window has painted,
// which holds the window manager's part too.
class ExposeTimer : public QObject {
 public:
  std::vector<double> paint, shown;
  std::optional<Clock::time_point> asked;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Expose || !object->isWindowType() || !asked || handling_) return false;
    auto* window = static_cast<QWindow*>(object);
    const auto widgets = QApplication::topLevelWidgets();
    if (std::none_of(widgets.begin(), widgets.end(), [&](QWidget* widget) {
          return widget->windowHandle() == window && qobject_cast<helper::RequestWindow*>(widget);
        })) {
      return false;
    }
    const auto start = Clock::now();
    handling_ = true;
    object->event(event);
    handling_ = false;
    if (window->isExposed()) {
      const auto end = Clock::now();
      paint.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      shown.push_back(std::chrono::duration<double, std::milli>(end - *asked).count());
      asked.reset();
    }
    return true;
  }

 private:
  bool handling_ = false;
};

void print(const char* name, const Figures& f) {
  std::printf("%-22s steps %6zu  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  over 16 ms: %zu\n", name, f.count, f.p50,
              f.p99, f.max, f.over);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The helper's windows repainting while the model changes every 10 ms, beside a plain Qt window.",
               "helper_repaint_bench"};
  double seconds = 60;
  int rounds = 2;
  app.add_option("--seconds", seconds, "how long each side runs")->check(CLI::Range(1.0, 3600.0))->capture_default_str();
  app.add_option("--rounds", rounds, "rounds that share the seconds, each side going first in every other one")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  if (!std::getenv("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("helper-repaint-" + std::to_string(getpid()));
  const auto listedHome = testing_support::Leftover::path(home);
  ::setenv(helper::kHelperHomeVariable, (home / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv(helper::kSignalingURLVariable, "ws://127.0.0.1:9/zezudazudo/signal", 1);
  QApplication application(argc, argv);

  helper::HelperWindows windows;
  helper::HelperModelOptions options;
  options.hostFactory = [](helper::HostSetup, helper::HostCallbacks) -> std::unique_ptr<helper::HostLink> {
    return std::make_unique<QuietHost>();
  };
  options.windows = &windows;
  options.computerName = "bench";
  options.loginItem = {"/home/someone/build/zezudazudo-helper", "/opt/zez"};
  auto model = std::make_unique<helper::HelperModel>(std::move(options));
  windows.attach(*model);
  model->statusChanged(tunnel::TunnelHostStatus::online());
  std::vector<tunnel::PairedDevice> devices;
  for (int i = 0; i < 12; ++i) {
    devices.emplace_back(tunnel::DeviceIdentity().publicKeys(), "Device " + std::to_string(i), std::nullopt,
                         platform::Date::now());
    model->store().add(devices.back());
  }
  model->reloadDevices();
  windows.showMain();
  windows.showPairing();
  paced(0.5, [](std::size_t) {});
  QWidget& main = *windows.mainWindow();

  // The floor: as many labels as the main window shows, all set again and repainted. It is
  // open beside the helper's windows throughout, as they are beside it.
  const int labelCount = static_cast<int>(main.findChildren<QLabel*>().size());
  QWidget plain;
  auto* column = new QVBoxLayout(&plain);
  std::vector<QLabel*> labels;
  for (int i = 0; i < labelCount; ++i) {
    labels.push_back(new QLabel(&plain));
    column->addWidget(labels.back());
  }
  plain.resize(main.size());
  plain.show();
  paced(0.5, [](std::size_t) {});

  std::optional<platform::OneShotResolver<bool>> waiting;
  Phases phases;
  // The kind of each step: the request step is told apart by whether one came or went, as
  // the window's showing and hiding cost differently.
  std::vector<std::size_t> kindOf;
  ExposeTimer exposes;
  std::vector<double> ours, plainSteps;
  const auto runOurs = [&] {
    application.installEventFilter(&exposes);
    const auto steps = paced(seconds / rounds, [&](std::size_t i) {
      kindOf.push_back(i % 5);
      switch (i % 5) {
        case 0:
          model->statusChanged(i % 10 == 0 ? tunnel::TunnelHostStatus::connecting() : tunnel::TunnelHostStatus::online());
          break;
        case 1: model->screenSharingProbed(i % 2 == 0); break;
        case 2:
          // The store's own save to disk is not the windows' work; it is done before the clock.
          model->reloadDevices();
          break;
        case 3:
          if (model->requests().empty()) {
            auto [oneShot, resolver] = platform::makeOneShot<bool>();
            waiting = resolver;
            exposes.asked = Clock::now();
            model->ask(devices[i % devices.size()], resolver);
          } else {
            model->answer(model->requests().back().id, false, false, false);
            kindOf.back() = 5;
          }
          break;
        case 4: model->reloadDevices(); break;
      }
    }, [&](std::size_t i) {
      if (i % 5 == 2) model->store().setAcceptsAutomatically(devices[i % devices.size()].deviceID, i % 4 == 0);
    }, &phases);
    application.removeEventFilter(&exposes);
    // A step's kind is told by its place: the two lists grow together.
    kindOf.resize(ours.size() + steps.size());
    ours.insert(ours.end(), steps.begin(), steps.end());
  };
  const auto runFloor = [&] {
    const auto steps = paced(seconds / rounds, [&](std::size_t i) {
      for (std::size_t n = 0; n < labels.size(); ++n) {
        labels[n]->setText(QString("Row %1 · state %2").arg(n).arg(i % 7));
      }
    });
    plainSteps.insert(plainSteps.end(), steps.begin(), steps.end());
  };
  for (int round = 0; round < rounds; ++round) bench::inTurn(static_cast<std::size_t>(round), runOurs, runFloor);

  std::printf("platform %s, %d labels in the main window, %.0f s each\n", qPrintable(QGuiApplication::platformName()),
              labelCount, seconds);
  const Figures a = figuresOf(ours), b = figuresOf(plainSteps);
  print("helper windows", a);
  print("plain Qt labels", b);
  const char* kinds[] = {"  status",       "  Screen Sharing", "  device switch",
                         "  request comes", "  same devices",   "  request goes"};
  for (std::size_t kind = 0; kind < 6; ++kind) {
    const auto steps = [&](const std::vector<double>& all) {
      std::vector<double> some;
      for (std::size_t i = 0; i < all.size() && i < kindOf.size(); ++i) {
        if (kindOf[i] == kind) some.push_back(all[i]);
      }
      return some;
    };
    const std::vector<double> some = steps(ours);
    if (some.empty()) continue;
    print(kinds[kind], figuresOf(some));
    // Where the step's time went: the model's change with the views' redraw, the layouts
    // it asked for, and the paint; then the loop's next turn, which is not part of the step.
    const std::pair<const char*, const std::vector<double>*> parts[] = {{"    change", &phases.change},
                                                                        {"    layout", &phases.layout},
                                                                        {"    paint", &phases.paint},
                                                                        {"    its next turn", &phases.nextTurn}};
    for (const auto& [name, all] : parts) print(name, figuresOf(steps(*all)));
  }
  if (!exposes.paint.empty()) {
    print("  request window paint", figuresOf(exposes.paint));
    print("    its wait from coming", figuresOf(exposes.shown));
  }
  std::printf("ratio helper / plain: p50 %.2f  p99 %.2f;  helper p99 / 16 ms frame: %.2f\n", a.p50 / b.p50,
              a.p99 / b.p99, a.p99 / 16.0);
  if (waiting && !model->requests().empty()) model->answer(model->requests().back().id, false, false, false);
  model.reset();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return a.max < 16 ? 0 : 1;
}

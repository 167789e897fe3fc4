/*
 * Keeps the helper's state for its user interface and connects it to the tunnel host, the device
 * store and the settings. Host callbacks do their store work where they are called, then post the
 * rest to the model through a shared poster. The callbacks hold the store and the poster but not
 * the model, so they can outlive it. Handlers and setters here update the fields and then emit
 * changed(). The constructor builds the store first, since loading the devices and starting the
 * host both need it, and then repeats the checks on a timer.
 */
#include "helper/helper_model.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "helper/computer_name.h"
#include "helper/helper_environment.h"
#include "helper/helper_log.h"
#include "helper/helper_model_poster.h"
#include "helper/helper_settings.h"
#include "helper/model_texts.h"
#include "helper/once_flag.h"
#include "platform/io_pool.h"
#include "tunnel/signaling/tunnel_service.h"

namespace helper {
namespace {

namespace asio = boost::asio;

asio::awaitable<bool> approveDevice(std::shared_ptr<HelperStore> store, std::shared_ptr<HelperModel::Poster> poster,
                                    tunnel::PairedDevice device) {
  // The store is asked directly, so a device on the automatic list is accepted without a trip
  // through the model.
  if (store->acceptsAutomatically(device.deviceID)) co_return true;
  auto [waiter, resolver] = platform::makeOneShot<bool>();
  // The resolver goes with the call alone: a copy kept in this frame would keep the waiter
  // from ever learning that the model went, or was gone already, without an answer.
  poster->post([device, resolver = std::move(resolver)](HelperModel& model) { model.ask(device, resolver); });
  // Starts as a refusal: when the wait throws because nobody can answer any more, the request is
  // declined.
  bool accepted = false;
  try {
    accepted = co_await waiter.wait();
  } catch (const std::exception&) {
    // The model went before it answered.
  }
  co_return accepted;
}

// The reason goes two ways: posted to the model, and returned to whoever asked for the service.
asio::awaitable<std::optional<std::string>> checkDeviceService(std::shared_ptr<HelperModel::Poster> poster,
                                                               CaptureChecks checks,
                                                               std::optional<std::string> service) {
  // Only "capture" depends on the display. Another service, or none named, compares unequal and
  // passes without a check.
  if (service != tunnel::TunnelService::capture) co_return std::nullopt;
  auto reason = co_await CapturePermissions::refusalReason(std::move(checks));
  if (reason) poster->post([reason = *reason](HelperModel& model) { model.capturePermissionMissing(reason); });
  co_return reason;
}

}  // namespace

ModelWindows::~ModelWindows() = default;

HelperModel::HelperModel(HelperModelOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      wallClock_(options_.wallClock ? options_.wallClock : platform::Clock(platform::wallTime)),
      loginItem_(options_.loginItem),
      poster_(std::make_shared<Poster>(this)) {
  // Holds until start() below reports a failure or the host sends its first status.
  status_ = tunnel::TunnelHostStatus::offline(model_texts::notStarted());
  screenRecordingAllowed_ = CapturePermissions::screenRecordingAllowed(options_.captureChecks);
  inputControlAllowed_ = CapturePermissions::inputControlAllowed(options_.captureChecks);
  launchAtLogin_ = loginItem_.enabled();
  quitOnClose_ = HelperSettings::userDefaults().boolean(HelperSettings::kQuitOnCloseKey);
  store_ = std::make_shared<HelperStore>(HelperStoreOptions{wallClock_});
  // The process ends without tearing the model down. Its controllers are told at once,
  // where they would otherwise wait for their idle time-out; the store's changes still on
  // their way to the disk get there first.
  if (auto* application = QCoreApplication::instance()) {
    connect(application, &QCoreApplication::aboutToQuit, this, [this] {
      if (host_) host_->endConnections(kConnectionEndWait);
      store_->flush();
    });
  }
  reloadDevices();
  turnOnLoginItemOnFirstRun();
  start();
  checkScreenSharing();
  auto* timer = new QTimer(this);
  timer->setTimerType(Qt::PreciseTimer);
  connect(timer, &QTimer::timeout, this, [this] {
    checkScreenSharing();
    refreshPermissions();
  });
  // The period is in seconds and the timer takes whole milliseconds: 5 becomes 5000.
  timer->start(static_cast<int>(options_.checkPeriod * 1000));
}

// The poster forgets the model before the host is stopped, so a callback that arrives during the
// stop does not reach a model being destroyed.
HelperModel::~HelperModel() {
  poster_->forget();
  if (host_) host_->stop();
}

// May be called again to apply changed settings: the former host is stopped and dropped before
// anything new is read. With an invalid address or a thrown error host_ stays empty, which is why
// its other users test it first. Every way out emits changed().
void HelperModel::start() {
  logLine("Zezudazudo Helper: starting the tunnel host");
  if (host_) {
    host_->stop();
    host_.reset();
  }
  problem_.reset();
  const std::string address = HelperSettings::signalingURL();
  const auto url = model_texts::signalingAddress(address);
  if (!url) {
    logLine("Zezudazudo Helper: offline: the server address \"" + address + "\" is not valid");
    status_ = tunnel::TunnelHostStatus::offline(model_texts::invalidServerAddress());
    emit changed();
    return;
  }
  // Captured by value below, so connections of this host keep the port read here until the next
  // start().
  const std::uint16_t port = HelperSettings::screenSharingPort();
  // An exception from reading the identity or from the host factory leaves the helper offline,
  // with its text as both status and problem.
  try {
    HostSetup setup{store_->identity(), *url,
                    options_.computerName.empty() ? computerName() : options_.computerName,
                    environmentPresent(kHelperHomeVariable)};
    auto callbacks = this->callbacks();
    // Set here and not in callbacks() because it needs the port. The connection time is noted in
    // the store before posting, so it is kept even if the model has gone.
    callbacks.onConnection = [store = store_, poster = poster_, port](
                                 std::shared_ptr<tunnel::TunnelConnection> connection, const tunnel::PairedDevice& device) {
      store->noteConnected(device.deviceID);
      poster->post([connection, device, port](HelperModel& model) { model.didConnect(connection, device, port); });
    };
    host_ = options_.hostFactory(std::move(setup), std::move(callbacks));
  } catch (const std::exception& error) {
    logLine(std::string("Zezudazudo Helper: offline: ") + error.what());
    problem_ = error.what();
    status_ = tunnel::TunnelHostStatus::offline(error.what());
    emit changed();
    return;
  }
  // The log is attached before the host starts, so lines written while starting are not missed.
  host_->setLog([](const std::string& line) { logLine("Zezudazudo Helper: " + line); });
  host_->start();
  emit changed();
}

HostCallbacks HelperModel::callbacks() {
  HostCallbacks callbacks;
  callbacks.pairedDevices = [store = store_] { return store->pairedDevices(); };
  callbacks.onPaired = [store = store_, poster = poster_](const tunnel::PairedDevice& device) {
    // add() returns a failure text or nothing. The host is told true only once the store has taken
    // the device; on failure it gets false and the model gets the text.
    if (auto failure = store->add(device)) {
      poster->post([device, failure = std::move(*failure)](HelperModel& model) { model.pairingNotSaved(device, failure); });
      return false;
    }
    poster->post([device](HelperModel& model) { model.didPair(device); });
    return true;
  };
  callbacks.approve = [store = store_, poster = poster_](tunnel::PairedDevice device) {
    return approveDevice(store, poster, std::move(device));
  };
  // The checks are held by value and copied for each call, since refusalReason() consumes the copy
  // it is given.
  callbacks.checkService = [poster = poster_, checks = options_.captureChecks](std::optional<std::string> service) {
    return checkDeviceService(poster, checks, std::move(service));
  };
  callbacks.onStatus = [poster = poster_](const tunnel::TunnelHostStatus& status) {
    poster->post([status](HelperModel& model) { model.statusChanged(status); });
  };
  return callbacks;
}

void HelperModel::statusChanged(const tunnel::TunnelHostStatus& status) {
  status_ = status;
  emit changed();
  // Runs on each online status that arrives, repeated ones included.
  if (status.kind == tunnel::TunnelHostStatus::Case::online) writeInvitationForTests();
}

std::string HelperModel::statusText() const { return model_texts::statusText(status_); }

std::string HelperModel::menuSymbol() const {
  return model_texts::menuSymbol(status_, !requests_.empty(), !connections_.empty());
}

// Rebuilds both lists from the store. Only paired devices enter autoAccept_: with A and B paired
// and B and C accepted automatically, it holds just B.
void HelperModel::reloadDevices() {
  paired_ = store_->pairedDevices();
  autoAccept_.clear();
  for (const auto& device : paired_) {
    if (store_->acceptsAutomatically(device.deviceID)) autoAccept_.insert(device.deviceID);
  }
  emit changed();
}

void HelperModel::setQuitOnClose(bool on) {
  quitOnClose_ = on;
  HelperSettings::userDefaults().setBoolean(HelperSettings::kQuitOnCloseKey, on);
  emit changed();
}

void HelperModel::setLaunchAtLogin(bool on) {
  // The flag takes what update() answers rather than `on`, so it can differ from what was asked
  // for.
  launchAtLogin_ = loginItem_.update(on, problem_);
  emit changed();
}

void HelperModel::turnOnLoginItemOnFirstRun() {
  if (loginItem_.offerOnFirstRun(HelperSettings::userDefaults())) setLaunchAtLogin(true);
}

void HelperModel::refreshPermissions() {
  screenRecordingAllowed_ = CapturePermissions::screenRecordingAllowed(options_.captureChecks);
  inputControlAllowed_ = CapturePermissions::inputControlAllowed(options_.captureChecks);
  emit changed();
}

void HelperModel::requestScreenRecording() {
  requestPermission(CapturePermissions::screenRecordingAllowed(options_.captureChecks),
                    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}

void HelperModel::requestInputControl() {
  requestPermission(CapturePermissions::inputControlAllowed(options_.captureChecks),
                    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
}

// Neither privacy address contains "Sharing-Settings", so openSettings() opens no panel for them.
// The permissions are read again after two seconds whether granted or not; with `this` as the
// timer's context, the call is dropped if the model goes first.
void HelperModel::requestPermission(bool granted, const char* settingsAddress) {
  if (!granted) CapturePermissions::openSettings(settingsAddress);
  QTimer::singleShot(2000, Qt::PreciseTimer, this, [this] { refreshPermissions(); });
}

void HelperModel::openSharingSettings() {
  // openSettings() looks for "Sharing-Settings" in this text, so here the desktop's sharing panel
  // is opened.
  CapturePermissions::openSettings("x-apple.systempreferences:com.apple.Sharing-Settings.extension");
}

// Probes the local VNC server by connecting and closing at once, without sending anything. The
// setting is read anew each time, so a changed port is probed even before the host is restarted.
void HelperModel::checkScreenSharing() {
  const std::uint16_t configured = HelperSettings::screenSharingPort();
  // 0 stands for 5900, as in Bridge::run, so the probe tries the port a connection would use.
  const std::uint16_t port = configured == 0 ? 5900 : configured;
  auto socket = std::make_shared<asio::ip::tcp::socket>(platform::IoPool::shared().context());
  const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  // The handler holds the socket to keep it alive until the connect completes, and the poster
  // instead of the model, because it runs on the I/O pool.
  socket->async_connect(target, [socket, poster = poster_](const boost::system::error_code& error) {
    boost::system::error_code ignored;
    socket->close(ignored);
    // Any error counts as off, a refused connection like every other failure.
    const bool on = !error;
    poster->post([on](HelperModel& model) { model.screenSharingProbed(on); });
  });
}

void HelperModel::runPosted() { poster_->run(); }

void HelperModel::screenSharingProbed(bool on) {
  screenSharingOn_ = on;
  emit changed();
}

}  // namespace helper

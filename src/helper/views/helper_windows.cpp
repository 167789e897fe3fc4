#include "helper/views/helper_windows.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include "helper/helper_store.h"
#include "helper/views/main_window.h"
#include "helper/views/pairing_window.h"
#include "helper/views/request_window.h"
#include "helper/views/tray_menu.h"
#include "helper/views/view_state.h"
#include "helper/views/window_placement.h"

namespace helper {

HelperWindows::HelperWindows(platform::Clock wallClock, QObject* parent)
    : QObject(parent), wallClock_(std::move(wallClock)) {
  tray_ = std::make_unique<TrayMenu>(TrayActions{
      [this] { showRequests(); },
      [this](const QUuid& id) { endConnection(id); },
      [this] { showMain(); },
      [this] { showPairing(); },
      [this] { quit(); },
  });
  frameSave_.setSingleShot(true);
  frameSave_.setInterval(500);
  connect(&frameSave_, &QTimer::timeout, this, &HelperWindows::saveMainFrame);
  if (QCoreApplication::instance()) {
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &HelperWindows::saveMainFrame);
  }
}

HelperWindows::~HelperWindows() = default;

void HelperWindows::attach(HelperModel& model) {
  model_ = &model;
  spareRequest_ = takeRequestWindow();
  connect(model_, &HelperModel::changed, this, &HelperWindows::redraw);
  redraw();
}

void HelperWindows::redraw() {
  if (!model_) return;
  const ViewState state = viewStateOf(*model_);
  tray_->show(state);
  if (main_) main_->show(state);
  if (pairing_) pairing_->show(state);
}

void HelperWindows::endConnection(const QUuid& id) {
  if (!model_) return;
  // The operation may end the connection at once and the model drop it from its list.
  std::function<void()> stop;
  for (const auto& connection : model_->connections()) {
    if (connection.id == id) stop = connection.disconnect;
  }
  if (stop) stop();
}

void HelperWindows::setAcceptsAutomatically(const std::string& deviceID, bool on) {
  if (!model_) return;
  model_->store().setAcceptsAutomatically(deviceID, on);
  model_->reloadDevices();
}

void HelperWindows::centre(QWidget& window) {
  window.adjustSize();
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect frame = window.frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  window.move(frame.topLeft());
}

void HelperWindows::saveMainFrame() {
  frameSave_.stop();
  if (!main_ || !main_->isVisible() || main_->windowState() != Qt::WindowNoState) return;
  const WindowFrame frame{main_->x(), main_->y(), main_->width(), main_->height()};
  if (frame == savedFrame_) return;
  if (HelperSettings::setWindowFrame(HelperSettings::kMainWindowAutosaveName, frame)) savedFrame_ = frame;
}

void HelperWindows::bringFront(QWidget& window) {
  window.show();
  window.raise();
  window.activateWindow();
}

void HelperWindows::showMain() {
  if (model_) model_->refreshPermissions();
  if (!main_) {
    main_ = std::make_unique<MainWindow>(wallClock_, MainActions{
        [this] { showPairing(); },
        [this] { if (model_) model_->openSharingSettings(); },
        [this] { if (model_) model_->requestScreenRecording(); },
        [this] { if (model_) model_->requestInputControl(); },
        [this](const QUuid& id, bool accept) { if (model_) model_->answer(id, accept, false, false); },
        [this](const QUuid& id) { endConnection(id); },
        [this](const std::string& deviceID, bool on) { setAcceptsAutomatically(deviceID, on); },
        [this](const std::string& deviceID) {
          if (!model_) return;
          for (const auto& device : model_->paired()) {
            if (device.deviceID == deviceID) {
              // A copy: revoking republishes the list the reference points into.
              const tunnel::PairedDevice gone = device;
              model_->revoke(gone);
              return;
            }
          }
        },
        [this](bool on) { if (model_) model_->setLaunchAtLogin(on); },
        [this](bool on) { if (model_) model_->setQuitOnClose(on); },
    });
    connect(main_.get(), &MainWindow::closed, this, [this] {
      saveMainFrame();
      // After the close has finished, as a quit from inside its notification would cut it.
      if (model_ && model_->quitOnClose() && !quitRequested_) QTimer::singleShot(0, this, [this] { quit(); });
    });
    savedFrame_ = HelperSettings::windowFrame(HelperSettings::kMainWindowAutosaveName);
    std::optional<QRect> saved;
    if (savedFrame_) saved = QRect(savedFrame_->x, savedFrame_->y, savedFrame_->width, savedFrame_->height);
    const QRect placed = placeWindow(saved, main_->size(), main_->minimumSize(), availableScreens());
    main_->resize(placed.size());
    main_->move(placed.topLeft());
    connect(main_.get(), &MainWindow::frameChanged, this, [this] {
      if (main_->isVisible()) frameSave_.start();
    });
  }
  redraw();
  bringFront(*main_);
}

void HelperWindows::showPairing() {
  if (model_) model_->newInvitation();
  if (!pairing_) {
    pairing_ = std::make_unique<PairingWindow>(wallClock_, PairingActions{
        [this] { if (model_) model_->newInvitation(); },
        [this](const std::string& deviceID, bool on) { setAcceptsAutomatically(deviceID, on); },
    });
    connect(pairing_.get(), &PairingWindow::closed, this, [this] {
      if (model_) model_->pairingWindowClosed();
    });
  }
  redraw();
  pairing_->tick();
  if (!pairing_->isVisible()) centre(*pairing_);
  bringFront(*pairing_);
}

std::unique_ptr<RequestWindow> HelperWindows::takeRequestWindow() {
  if (spareRequest_) return std::move(spareRequest_);
  auto window = std::make_unique<RequestWindow>(wallClock_);
  window->ensurePolished();
  return window;
}

void HelperWindows::keepRequestWindow(RequestWindow* window) {
  // Kept, or let go, once its own event, which may be the answer that brought it here, has
  // been handled: a window still inside its accept or its close must not take a new request.
  answeredRequests_.emplace_back(window);
  QTimer::singleShot(0, this, [this] {
    for (auto& answered : answeredRequests_) {
      if (!spareRequest_) spareRequest_ = std::move(answered);
    }
    answeredRequests_.clear();
  });
}

void HelperWindows::showRequest(const ConnectionRequest& request) {
  const QUuid id = request.id;
  std::unique_ptr<RequestWindow> window = takeRequestWindow();
  window->ask(request.device.name, request.expires, [this, id](bool accept, bool remember) {
    if (auto found = requests_.find(id); found != requests_.end()) {
      keepRequestWindow(found->second.release());
      requests_.erase(found);
    }
    if (model_) model_->answer(id, accept, remember, false);
  });
  RequestWindow* asking = window.get();
  requests_[id] = std::move(window);
  // Shown at the loop's next turn, after the redraw of the same change: mapping a window
  // waits on the X server, which at that moment is busy with the window manager's own
  // work for it, and the main window's new row should not wait behind that.
  QMetaObject::invokeMethod(
      this,
      [this, id, asking] {
        // Answered or taken away before its turn came.
        if (requestWindow(id) != asking) return;
        centre(*asking);
        bringFront(*asking);
        QApplication::beep();
        QApplication::alert(asking);
      },
      Qt::QueuedConnection);
}

void HelperWindows::closeRequest(const QUuid& id) {
  const auto found = requests_.find(id);
  if (found == requests_.end()) return;
  RequestWindow* window = found->second.release();
  requests_.erase(found);
  window->dismiss();
  keepRequestWindow(window);
}

RequestWindow* HelperWindows::requestWindow(const QUuid& id) const {
  const auto found = requests_.find(id);
  return found == requests_.end() ? nullptr : found->second.get();
}

void HelperWindows::showRequests() {
  for (const auto& [id, window] : requests_) bringFront(*window);
}

void HelperWindows::closeAll() {
  if (main_ && main_->isVisible()) main_->close();
  if (pairing_ && pairing_->isVisible()) pairing_->close();
}

void HelperWindows::quit() {
  quitRequested_ = true;
  // exit(), not quit(): quit() asks every window to close first and a request window
  // would answer its request on the way.
  QCoreApplication::exit(0);
}

}  // namespace helper

#pragma once

// The helper's windows and its tray menu over the one model: the main window and the
// pairing window, made at their first showing and kept after closing, one request window
// per waiting request, and what closing each means. Closing the pairing window withdraws
// the invitation unless a device has just paired; closing the main window quits when the
// quit-on-close option is on; closing a request window declines its request. Every view is
// redrawn from the model's published state whenever the model announces a change.

#include <QObject>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

#include "helper/helper_model.h"
#include "helper/helper_settings.h"
#include "platform/clocks.h"

namespace helper {

class MainWindow;
class PairingWindow;
class RequestWindow;
class TrayMenu;

class HelperWindows : public QObject, public ModelWindows {
  Q_OBJECT

 public:
  // `wallClock` is the model's: the request windows count down against it.
  explicit HelperWindows(platform::Clock wallClock = platform::wallTime, QObject* parent = nullptr);
  ~HelperWindows() override;

  // The model exists after its windows, which it is given at construction; on the GUI thread.
  void attach(HelperModel& model);

  void showMain() override;
  void showRequest(const ConnectionRequest& request) override;
  void closeRequest(const QUuid& id) override;
  void showPairing();
  // Closes the main and the pairing window; request windows stay.
  void closeAll();
  void showRequests();
  // Set before the helper itself ends the application, which then lets the quit through.
  bool quitRequested() const { return quitRequested_; }
  void quit();

  MainWindow* mainWindow() const { return main_.get(); }
  PairingWindow* pairingWindow() const { return pairing_.get(); }
  RequestWindow* requestWindow(const QUuid& id) const;
  TrayMenu& tray() { return *tray_; }

 private:
  void redraw();
  void endConnection(const QUuid& connection);
  void setAcceptsAutomatically(const std::string& deviceID, bool on);
  // A request window ready for the next request, made ahead or kept from the last one:
  // making a window and laying out its texts while a request comes would hold up the
  // repaint of everything else the request changes.
  std::unique_ptr<RequestWindow> takeRequestWindow();
  void keepRequestWindow(RequestWindow* window);
  static void bringFront(QWidget& window);
  static void centre(QWidget& window);
  // The main window's frame to the user defaults, when it shows in its normal state and
  // differs from the one saved last.
  void saveMainFrame();

  platform::Clock wallClock_;
  HelperModel* model_ = nullptr;
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<PairingWindow> pairing_;
  std::map<QUuid, std::unique_ptr<RequestWindow>> requests_;
  std::unique_ptr<RequestWindow> spareRequest_;
  std::vector<std::unique_ptr<RequestWindow>> answeredRequests_;
  std::unique_ptr<TrayMenu> tray_;
  // Saves the main window's frame once a move or a resize has settled, so that a helper
  // ended without a word (killed, or the session gone) still finds it; closing the window
  // and quitting save at once.
  QTimer frameSave_;
  std::optional<WindowFrame> savedFrame_;
  bool quitRequested_ = false;
};

}  // namespace helper

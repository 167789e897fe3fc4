#pragma once

// The helper's one application model. It lives on the Qt GUI thread for the whole process:
// it owns the store and the tunnel host, receives the host's callbacks and publishes the
// state that the menu and the windows show; views change the system only through its
// operations. Every change of the published state is announced by changed(), on the GUI
// thread.
//
// The host's callbacks arrive on the host's and the endpoint's threads: they touch the
// store there (it has its own lock) and post everything else to the GUI thread. Only two
// wait for the GUI thread: the approval of a device not accepted automatically, and the
// service check when a capture permission is missing.

#include <QObject>
#include <QUuid>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/capture_permissions.h"
#include "helper/helper_store.h"
#include "helper/host_link.h"
#include "helper/login_item.h"
#include "platform/clocks.h"
#include "platform/date.h"
#include "platform/one_shot.h"

namespace helper {

// A connection offer waiting for the local user.
struct ConnectionRequest {
  QUuid id;
  tunnel::PairedDevice device;
  // Wall-clock seconds since 1970: creation plus the request lifetime.
  double expires = 0;
};

// A tunnel connection being served.
struct LiveConnection {
  QUuid id;
  std::string deviceID;
  std::string deviceName;
  bool relayed = false;
  bool highPerformance = false;
  double started = 0;
  // Ends the service and the connection; any thread, any number of times.
  std::function<void()> disconnect;
};

// The model's windows, so that the model's tests need no display.
class ModelWindows {
 public:
  virtual ~ModelWindows();
  virtual void showMain() = 0;
  virtual void showRequest(const ConnectionRequest& request) = 0;
  // Closes the request's window, if it has one, without taking that for an answer.
  virtual void closeRequest(const QUuid& id) = 0;
};

// Serves one "capture" connection; returns its stop. `onEnd` comes once, on any thread,
// with the failure's text or none.
using ScreenService = std::function<std::function<void()>(std::shared_ptr<tunnel::TunnelConnection>,
                                                          std::function<void(std::optional<std::string>)> onEnd)>;

struct HelperModelOptions {
  HostFactory hostFactory = makeTunnelHost;
  ModelWindows* windows = nullptr;
  // Empty: "capture" connections are refused by cancelling them.
  ScreenService screenService;
  // Seconds since 1970.
  platform::Clock wallClock;
  CaptureChecks captureChecks;
  LoginItemOptions loginItem;
  double requestLifetime = 57;
  double checkPeriod = 10;
  // The computer's name as controllers see it; the system's when empty.
  std::string computerName;
};

class HelperModel : public QObject {
  Q_OBJECT

 public:
  static constexpr double kInvitationLifetime = 600;
  static constexpr double kCodeDisplayTime = 180;
  // How long the end of the process waits for its connections' resets to leave.
  static constexpr std::chrono::milliseconds kConnectionEndWait{1000};

  // Loads the store, applies the first-run login-item rule, starts the host, probes the
  // Screen Sharing port and starts the periodic checks. On the GUI thread.
  explicit HelperModel(HelperModelOptions options, QObject* parent = nullptr);
  ~HelperModel() override;

  // Published state.
  const tunnel::TunnelHostStatus& status() const { return status_; }
  const std::vector<tunnel::PairedDevice>& paired() const { return paired_; }
  const std::set<std::string>& autoAccept() const { return autoAccept_; }
  const std::optional<tunnel::PairingInvitation>& invitation() const { return invitation_; }
  std::optional<double> invitationExpires() const { return invitationExpires_; }
  const std::optional<tunnel::PairingCode>& pairingCode() const { return pairingCode_; }
  std::optional<double> pairingCodeExpires() const { return pairingCodeExpires_; }
  bool preparingPairingCode() const { return preparingPairingCode_; }
  const std::optional<tunnel::PairedDevice>& lastPaired() const { return lastPaired_; }
  const std::vector<LiveConnection>& connections() const { return connections_; }
  const std::vector<ConnectionRequest>& requests() const { return requests_; }
  const std::optional<std::string>& lastEvent() const { return lastEvent_; }
  std::optional<bool> screenSharingOn() const { return screenSharingOn_; }
  const std::optional<std::string>& problem() const { return problem_; }
  bool screenRecordingAllowed() const { return screenRecordingAllowed_; }
  bool inputControlAllowed() const { return inputControlAllowed_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  bool quitOnClose() const { return quitOnClose_; }

  std::string statusText() const;
  std::string menuSymbol() const;
  HelperStore& store() { return *store_; }
  const HelperStore& store() const { return *store_; }
  bool hasHost() const { return host_ != nullptr; }

  void setLaunchAtLogin(bool on);
  void setQuitOnClose(bool on);
  void reloadDevices();

  // Requests and approval.
  void answer(const QUuid& id, bool accept, bool remember, bool expired);
  void capturePermissionMissing(const std::string& reason);

  // Serving.
  void didDisconnect(const QUuid& id);
  void revoke(const tunnel::PairedDevice& device);
  const LiveConnection* isConnected(const tunnel::PairedDevice& device) const;

  // Pairing.
  void newInvitation();
  void resetPairingCode();
  void cancelInvitation();
  void pairingWindowClosed();

  // Periodic checks and the permission buttons. X11 has nothing to ask for: a request
  // checks again, opens the desktop's settings when still missing, and re-reads both flags
  // after 2 s.
  void checkScreenSharing();
  void refreshPermissions();
  void requestScreenRecording();
  void requestInputControl();
  void openSharingSettings();

  // The host's events, posted to the GUI thread by its callbacks.
  void ask(const tunnel::PairedDevice& device, platform::OneShotResolver<bool> resolver);
  void didConnect(std::shared_ptr<tunnel::TunnelConnection> connection, const tunnel::PairedDevice& device,
                  std::uint16_t port);
  void didPair(const tunnel::PairedDevice& device);
  // The device could not be stored, so the host refused it; the invitation stays usable.
  void pairingNotSaved(const tunnel::PairedDevice& device, const std::string& reason);
  void statusChanged(const tunnel::TunnelHostStatus& status);
  void screenSharingProbed(bool on);
  void writeInvitationForTests();
  // Beside it, once the server has registered the invitation's code: "code.txt".
  void writePairingCodeForTests(const tunnel::PairingCode& code);

 signals:
  void changed();

 private:
  // What other threads posted (Poster), run on the GUI thread.
  Q_INVOKABLE void runPosted();

 private:
  void start();
  HostCallbacks callbacks();
  // A pending request taken out of the model: its continuation, its entry and its window.
  struct Withdrawn {
    platform::OneShotResolver<bool> resolver;
    std::optional<ConnectionRequest> request;
  };
  std::optional<Withdrawn> withdraw(const QUuid& id);
  void requestPermission(bool granted, const char* settingsAddress);
  void turnOnLoginItemOnFirstRun();
  double now() const { return wallClock_(); }

  HelperModelOptions options_;
  platform::Clock wallClock_;
  LoginItem loginItem_;

  tunnel::TunnelHostStatus status_;
  std::vector<tunnel::PairedDevice> paired_;
  std::set<std::string> autoAccept_;
  std::optional<tunnel::PairingInvitation> invitation_;
  std::optional<double> invitationExpires_;
  std::optional<tunnel::PairingCode> pairingCode_;
  std::optional<double> pairingCodeExpires_;
  bool preparingPairingCode_ = false;
  std::optional<tunnel::PairedDevice> lastPaired_;
  std::vector<LiveConnection> connections_;
  std::vector<ConnectionRequest> requests_;
  std::optional<std::string> lastEvent_;
  std::optional<bool> screenSharingOn_;
  std::optional<std::string> problem_;
  bool screenRecordingAllowed_ = false;
  bool inputControlAllowed_ = false;
  bool launchAtLogin_ = false;
  bool quitOnClose_ = false;

  // Numbers the pairing-code requests; an answer for an older number is dropped.
  std::uint64_t pairingCodeRequest_ = 0;
  // Held by the host's callbacks too, which may outlive a model that tests let go.
  std::shared_ptr<HelperStore> store_;
  std::unique_ptr<HostLink> host_;
  std::map<QUuid, platform::OneShotResolver<bool>> answers_;

 public:
  // The way from other threads to the model; it forgets the model when the model goes.
  class Poster;

 private:
  std::shared_ptr<Poster> poster_;
};

}  // namespace helper

#pragma once

// The main window, one scrolling column: the header with this computer's name, the version
// and the pairing button; the waiting requests; the status section (server, Screen Sharing,
// remote connection); the permissions section; the live connections with how long each has
// lasted; the paired devices with their accept-automatically switch and Remove, which asks
// first; and the footer with the last event, the two options and the problem. It draws a
// ViewState at the time of its last tick, once a second and at every show(). A section is
// built again only when its content has changed, so a busy model costs a comparison.

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/views/view_state.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace helper {

struct MainActions {
  std::function<void()> showPairing;
  std::function<void()> openSharingSettings;
  std::function<void()> requestScreenRecording;
  std::function<void()> requestInputControl;
  std::function<void(const QUuid& request, bool accept)> answer;
  std::function<void(const QUuid& connection)> disconnect;
  std::function<void(const std::string& deviceID, bool on)> setAcceptsAutomatically;
  std::function<void(const std::string& deviceID)> revoke;
  std::function<void(bool on)> setLaunchAtLogin;
  std::function<void(bool on)> setQuitOnClose;
};

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  MainWindow(std::function<double()> now, MainActions actions, QWidget* parent = nullptr);
  ~MainWindow() override;

  void show(const ViewState& state);
  // Reads the clock again and redraws the last state.
  void tick();

  // The device whose removal is being confirmed.
  struct Removing {
    std::string deviceID;
    std::string name;
  };
  const std::optional<Removing>& removing() const { return removing_; }
  QMessageBox* removalConfirmation() const { return confirmation_; }

 signals:
  void closed();
  // Moved or resized, by the user or the window manager.
  void frameChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Toggle {
    QLabel* title;
    QLabel* detail;
    QCheckBox* control;
  };

  void redraw();
  void drawStatusRows(std::vector<StatusRowContent> rows, std::optional<std::vector<StatusRowContent>>& shown,
                      std::vector<QWidget*>& widgets, QVBoxLayout* layout, QWidget* box,
                      std::vector<std::function<void()>> actions);
  void drawRequests();
  void showRequestsBox();
  void drawConnections();
  void drawDevices();
  void drawFooter();
  void syncDeviceSwitches();
  void confirmRemoval(const DeviceRowContent& device);
  Toggle optionToggle(QVBoxLayout* rows, const char* name, std::function<void(bool)> change);

  std::function<double()> now_;
  MainActions actions_;
  ViewState state_;
  double tickTime_ = 0;
  QTimer tick_;
  std::optional<Removing> removing_;
  QPointer<QMessageBox> confirmation_;

  // What each section shows now; none before the first drawing.
  std::optional<std::vector<StatusRowContent>> shownStatus_;
  std::optional<std::vector<StatusRowContent>> shownPermissions_;
  std::vector<QWidget*> statusRowWidgets_;
  std::vector<QWidget*> permissionRowWidgets_;
  std::optional<std::vector<RequestRowContent>> shownRequests_;
  std::optional<std::vector<ConnectionRowContent>> shownConnections_;
  std::optional<std::vector<DeviceRowContent>> shownDevices_;
  std::map<std::string, QCheckBox*> deviceSwitches_;
  bool shownChinese_ = false;
  bool rowsRebuilt_ = false;

  QVBoxLayout* column_;
  QLabel* title_;
  QLabel* computer_;
  QLabel* version_;
  QPushButton* pair_;
  QGroupBox* requestsBox_;
  QVBoxLayout* requestRows_;
  QGroupBox* statusBox_;
  QVBoxLayout* statusRows_;
  QLabel* statusNote_;
  QGroupBox* permissionsBox_;
  QVBoxLayout* permissionRows_;
  QLabel* permissionsNote_;
  QGroupBox* connectionsBox_;
  QVBoxLayout* connectionRows_;
  QGroupBox* devicesBox_;
  QVBoxLayout* deviceRows_;
  QWidget* lastEventRow_;
  QLabel* lastEventText_;
  QGroupBox* optionsBox_;
  Toggle runAtLogin_;
  Toggle quitOnClose_;
  QLabel* problem_;
};

}  // namespace helper

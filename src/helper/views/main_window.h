#pragma once

// The main window: the header with this computer's name, the version and the pairing button,
// then the status section (server, Screen Sharing, remote connection) and the permissions
// section, each row a symbol, a title, a value and an optional button. It draws a ViewState.

#include <QWidget>

#include <functional>

#include "helper/views/view_state.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace helper {

struct MainActions {
  std::function<void()> showPairing;
  std::function<void()> openSharingSettings;
  std::function<void()> requestScreenRecording;
  std::function<void()> requestInputControl;
};

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(MainActions actions, QWidget* parent = nullptr);

  void show(const ViewState& state);

 signals:
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  MainActions actions_;
  QLabel* computer_;
  QLabel* version_;
  QPushButton* pair_;
  QVBoxLayout* statusRows_;
  QVBoxLayout* permissionRows_;
};

}  // namespace helper

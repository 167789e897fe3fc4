#pragma once

// The pairing window: the 9-digit code in three groups with its countdown and copy button,
// the invitation's QR code with its countdown and the copy-link button, or, once a device
// has paired, the confirmation with the device's accept-automatically switch. It draws a
// ViewState at the time of its last tick, once a second and at every show().

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "helper/views/view_state.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace helper {

class ActivityIndicator;

struct PairingActions {
  std::function<void()> newInvitation;
  std::function<void(const std::string& deviceID, bool on)> setAcceptsAutomatically;
};

class PairingWindow : public QWidget {
  Q_OBJECT

 public:
  PairingWindow(std::function<double()> now, PairingActions actions, QWidget* parent = nullptr);

  void show(const ViewState& state);
  // Reads the clock again and redraws the last state.
  void tick();
  const PairingContent& content() const { return content_; }
  bool copied() const { return copied_; }
  const ActivityIndicator& activity() const { return *activity_; }

 signals:
  void closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void redraw();
  void renew();

  std::function<double()> now_;
  PairingActions actions_;
  ViewState state_;
  PairingContent content_;
  double tickTime_ = 0;
  bool copied_ = false;
  std::string qrLink_;
  // What the window shows now, to leave it alone when a redraw would change nothing.
  struct Drawn {
    PairingContent content;
    bool copied = false;
    bool chinese = false;
    std::optional<std::string> link;
    std::optional<std::string> pairedName;
    bool pairedAccepts = false;
    friend bool operator==(const Drawn&, const Drawn&) = default;
  };
  std::optional<Drawn> drawn_;
  QTimer tick_;

  QWidget* pairingPage_;
  QWidget* pairedPage_;
  ActivityIndicator* activity_;
  QLabel* enterCode_;
  QLabel* codeText_;
  QLabel* codeCountdown_;
  QPushButton* copyCode_;
  QPushButton* newCode_;
  QLabel* qr_;
  QLabel* linkText_;
  QPushButton* copyLink_;
  QPushButton* showNewCode_;
  QLabel* pairedTitle_;
  QCheckBox* acceptAutomatically_;
};

}  // namespace helper

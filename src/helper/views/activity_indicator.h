#pragma once

// A small spinning wheel of spokes that says "working on it" while something is under way,
// such as a pairing code being requested. It turns only while it is visible.

#include <QTimer>
#include <QWidget>

namespace helper {

class ActivityIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit ActivityIndicator(QWidget* parent = nullptr);

  QSize sizeHint() const override { return {16, 16}; }
  bool turning() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  static constexpr int kSpokes = 8;
  QTimer timer_;
  int step_ = 0;
};

}  // namespace helper

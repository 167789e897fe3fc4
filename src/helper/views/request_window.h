#pragma once

// The window of one connection request: who asks, the explanation, the option to accept
// the device automatically from then on, Decline and Accept, and the countdown to the
// model's automatic decline. Return accepts; Escape and closing the window decline. Only
// keys pressed afresh while the window is active count: never one held down from before it
// came, nor the keyboard's repeats of it. Each request starts with no control holding the
// keyboard, so that Space presses nothing until Tab moves to one. The window answers at most
// once; a window the model closes after its own answer (or the time-out) gives none.

#include <QDialog>
#include <QTimer>

#include <functional>
#include <string>


class QCheckBox;
class QLabel;
class QPushButton;

namespace helper {

class RequestWindow : public QDialog {
  Q_OBJECT

 public:
  // `answer(accept, remember)` comes at most once; `now` gives seconds since 1970.
  RequestWindow(std::string deviceName, double expires, std::function<double()> now,
                std::function<void(bool accept, bool remember)> answer, QWidget* parent = nullptr);
  // A window made ahead of its request, which ask() gives it.
  explicit RequestWindow(std::function<double()> now, QWidget* parent = nullptr);

  // The next request of a window made ahead or of one that has answered or been dismissed.
  void ask(std::string deviceName, double expires, std::function<void(bool accept, bool remember)> answer);

  // Closes the window without answering; for the model's own answers.
  void dismiss();
  // Reads the clock again, as each second's tick does.
  void tick();

  QString countdownText() const;

 protected:
  void reject() override;
  void accept() override;
  void done(int result) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void answerOnce(bool accept, bool remember);

  double expires_ = 0;
  std::function<double()> now_;
  std::function<void(bool, bool)> answer_;
  QLabel* headline_;
  QLabel* explanation_;
  QPushButton* decline_;
  QPushButton* accept_;
  QCheckBox* remember_;
  QLabel* countdown_;
  QTimer tick_;
};

}  // namespace helper

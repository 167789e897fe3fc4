#include "helper/views/request_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include "helper/views/fresh_keys.h"
#include "helper/views/interface_texts.h"
#include "helper/views/qt_text.h"
#include "helper/views/symbol_icon.h"
#include "helper/views/view_state.h"
#include "helper/views/window_style.h"
#include "helper/views/wrapping_label.h"

namespace helper {

using interface_texts::Key;
using interface_texts::text;

namespace {

constexpr int kWidth = 400;
constexpr int kPadding = 26;
// What the texts have for a line.
constexpr int kTextWidth = kWidth - 2 * kPadding;

}  // namespace

RequestWindow::RequestWindow(std::string deviceName, double expires, std::function<double()> now,
                             std::function<void(bool, bool)> answer, QWidget* parent)
    : RequestWindow(std::move(now), parent) {
  ask(std::move(deviceName), expires, std::move(answer));
}

RequestWindow::RequestWindow(std::function<double()> now, QWidget* parent) : QDialog(parent), now_(std::move(now)) {
  setWindowIcon(applicationIcon());
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_DeleteOnClose, false);
  new FreshKeys(*this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(14);

  auto* icon = new QLabel(this);
  icon->setPixmap(symbolIcon("iphone.radiowaves.left.and.right").pixmap(48, 48));
  icon->setAlignment(Qt::AlignHCenter);
  layout->addWidget(icon);

  auto* headline = headline_ = textLabel(this);
  QFont headlineFont = headline->font();
  headlineFont.setPointSizeF(headlineFont.pointSizeF() * 1.25);
  headlineFont.setWeight(QFont::DemiBold);
  headline->setFont(headlineFont);
  headline->setAlignment(Qt::AlignHCenter);
  headline->setObjectName("headline");
  layout->addWidget(headline);

  auto* explanation = explanation_ = textLabel(this);
  explanation->setWordWrap(true);
  explanation->setAlignment(Qt::AlignHCenter);
  explanation->setForegroundRole(QPalette::PlaceholderText);
  explanation->setObjectName("explanation");
  layout->addWidget(explanation);

  remember_ = new QCheckBox(this);
  layout->addWidget(remember_, 0, Qt::AlignHCenter);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  auto* decline = decline_ = new QPushButton(this);
  auto* acceptButton = accept_ = new QPushButton(this);
  decline->setAutoDefault(false);
  acceptButton->setDefault(true);
  decline->setObjectName("decline");
  acceptButton->setObjectName("accept");
  buttons->addStretch();
  buttons->addWidget(decline);
  buttons->addWidget(acceptButton);
  buttons->addStretch();
  layout->addLayout(buttons);
  connect(decline, &QPushButton::clicked, this, &RequestWindow::reject);
  connect(acceptButton, &QPushButton::clicked, this, &RequestWindow::accept);

  countdown_ = textLabel(this);
  countdown_->setAlignment(Qt::AlignHCenter);
  countdown_->setForegroundRole(QPalette::PlaceholderText);
  QFont caption = countdown_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  countdown_->setFont(caption);
  countdown_->setObjectName("countdown");
  layout->addWidget(countdown_);

  setFixedWidth(kWidth);
  // Qt's default coarse timers may slip a whole second; the countdown must not skip.
  tick_.setTimerType(Qt::PreciseTimer);
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &RequestWindow::tick);
}

void RequestWindow::ask(std::string deviceName, double expires, std::function<void(bool, bool)> answer) {
  expires_ = expires;
  answer_ = std::move(answer);
  // In the language of the request's time, not of the window's making.
  setWindowTitle(qt(text(Key::requestTitle)));
  explanation_->setText(qt(text(Key::requestExplanation)));
  // A check box never wraps its text: it is given lines of the room beside its box.
  const QString remember = qt(text(Key::requestRemember));
  remember_->setText(remember);
  const int box = remember_->sizeHint().width() - remember_->fontMetrics().size(Qt::TextShowMnemonic, remember).width();
  remember_->setText(inLines(remember, remember_->font(), kTextWidth - box));
  decline_->setText(qt(text(Key::decline)));
  accept_->setText(qt(text(Key::accept)));
  headline_->setText(inLines(qt(interface_texts::requestHeadline(deviceName)), headline_->font(), kTextWidth));
  remember_->setChecked(false);
  // The window itself holds the keyboard, not one of its controls, so that of the keys only
  // Return and Escape answer until its user moves to a control with Tab. A control kept the
  // focus it had when the window last answered: the spaces that someone typing in another
  // program sent on as the next request came pressed the Accept button that a Tab and Space
  // had answered with before, and the first request's focus was on the option.
  setFocus(Qt::OtherFocusReason);
  tick_.start();
  tick();
  // The height its texts need, fixed: window managers that take nothing else from a window
  // offer neither resizing nor full screen for one whose least and most sizes are equal.
  setMinimumHeight(0);
  setMaximumHeight(QWIDGETSIZE_MAX);
  setFixedHeight(heightForWidth(width()));
}

QString RequestWindow::countdownText() const { return countdown_->text(); }

void RequestWindow::tick() {
  countdown_->setText(qt(interface_texts::requestCountdown(countdownSeconds(now_(), expires_))));
}

void RequestWindow::dismiss() {
  answer_ = nullptr;
  tick_.stop();
  done(QDialog::Rejected);
}

void RequestWindow::answerOnce(bool accept, bool remember) {
  auto answer = std::move(answer_);
  answer_ = nullptr;
  tick_.stop();
  if (answer) answer(accept, remember);
}

// Escape lands here as well as the Decline button; the remember option never applies to a
// decline.
void RequestWindow::reject() {
  answerOnce(false, false);
  QDialog::reject();
}

void RequestWindow::accept() {
  answerOnce(true, remember_->isChecked());
  QDialog::accept();
}

// Hidden, not closed: closing a window destroys its X window along with it, and making a
// new one for the next request, with its properties and its icon sent again, was most of
// the time a request took to appear.
void RequestWindow::done(int result) {
  setResult(result);
  hide();
  emit finished(result);
  if (result == QDialog::Accepted) emit accepted();
  if (result == QDialog::Rejected) emit rejected();
}

// Closing declines, and the window goes as an answer takes it away, hidden: a close that
// went through would destroy the native window the next request is to reuse.
void RequestWindow::closeEvent(QCloseEvent* event) {
  answerOnce(false, false);
  event->ignore();
  if (isVisible()) done(QDialog::Rejected);
}

// A window shown again soon after a key answered it: its hiding made the widgets forget it
// was the active window, but the windowing side still has it as the window with the focus
// until the focus lands elsewhere, so the focus coming back to it is no change there and
// the widgets never hear of it. Without this the window would hold the keyboard drawn as
// inactive, with no focused button. Should the focus go elsewhere instead, that change is
// heard as usual and puts this right.
void RequestWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) prepareForMapping(*this, WindowKind::request);
  if (QGuiApplication::focusWindow() == windowHandle() && QApplication::activeWindow() != this) {
    QApplication::setActiveWindow(this);
  }
}

}  // namespace helper

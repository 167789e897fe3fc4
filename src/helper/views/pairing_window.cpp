#include "helper/views/pairing_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "helper/preferred_language.h"
#include "helper/views/activity_indicator.h"
#include "helper/views/interface_texts.h"
#include "helper/views/qt_text.h"
#include "helper/views/qr_image.h"
#include "helper/views/symbol_icon.h"
#include "helper/views/window_style.h"
#include "helper/views/wrapping_label.h"

namespace helper {

using interface_texts::Key;
using interface_texts::text;

namespace {

QLabel* wrapped(const QString& content, QWidget* parent, bool secondary) {
  auto* label = new WrappingLabel(content, parent);
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QFont titleFont(QFont font) {
  font.setPointSizeF(font.pointSizeF() * 1.5);
  font.setWeight(QFont::DemiBold);
  return font;
}

// Texts are chosen when drawn; these are the ones that never change with the state.
void setStaticTexts(QWidget* root) {
  root->setWindowTitle(qt(text(Key::pairingTitle)));
}

}  // namespace

PairingWindow::PairingWindow(std::function<double()> now, PairingActions actions, QWidget* parent)
    : QWidget(parent, Qt::Window), now_(std::move(now)), actions_(std::move(actions)) {
  setStaticTexts(this);
  setWindowIcon(applicationIcon());
  setWindowFlag(Qt::WindowMinimizeButtonHint, false);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(28, 28, 28, 28);
  // The window cannot be resized: it is as large as its page's texts need at the page's
  // width, and follows every change of them, the font's included.
  outer->setSizeConstraint(QLayout::SetFixedSize);
  // The pairing layout: steps on the left, the QR code on the right.
  auto* pairing = pairingPage_ = new QWidget(this);
  auto* row = new QHBoxLayout(pairing);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(28);
  auto* steps = new QWidget(pairing);
  steps->setFixedWidth(320);
  auto* left = new QVBoxLayout(steps);
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(14);
  auto* title = textLabel(qt(text(Key::pairController)), steps);
  title->setObjectName("title");
  title->setFont(titleFont(title->font()));
  left->addWidget(title);
  enterCode_ = wrapped({}, steps, false);
  enterCode_->setObjectName("enterCode");
  left->addWidget(enterCode_);
  // A label of its own, which draws the selection of the code's digits.
  codeText_ = textLabel(steps);
  codeText_->setWordWrap(true);
  codeText_->setObjectName("codeText");
  codeText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* codeRow = new QHBoxLayout;
  activity_ = new ActivityIndicator(steps);
  activity_->hide();
  codeRow->addWidget(activity_);
  codeRow->addWidget(codeText_, 1);
  copyCode_ = new QPushButton(steps);
  copyCode_->setObjectName("copyCode");
  copyCode_->setIcon(symbolIcon("doc.on.doc"));
  copyCode_->setFlat(true);
  codeRow->addWidget(copyCode_);
  left->addLayout(codeRow);
  codeCountdown_ = wrapped({}, steps, true);
  codeCountdown_->setObjectName("codeCountdown");
  left->addWidget(codeCountdown_);
  newCode_ = new QPushButton(steps);
  newCode_->setObjectName("newCode");
  left->addWidget(newCode_, 0, Qt::AlignLeft);
  auto* divider = new QFrame(steps);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  left->addWidget(divider);
  auto* hint = wrapped({}, steps, true);
  hint->setObjectName("hint");
  left->addWidget(hint);
  left->addStretch();
  row->addWidget(steps, 0, Qt::AlignTop);

  auto* code = new QWidget(pairing);
  code->setFixedWidth(260);
  auto* right = new QVBoxLayout(code);
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(12);
  qr_ = new QLabel(code);
  qr_->setObjectName("qr");
  qr_->setFixedSize(250, 250);
  qr_->setAlignment(Qt::AlignCenter);
  right->addWidget(qr_, 0, Qt::AlignHCenter);
  linkText_ = wrapped({}, code, true);
  linkText_->setObjectName("linkText");
  linkText_->setAlignment(Qt::AlignHCenter);
  right->addWidget(linkText_);
  copyLink_ = new QPushButton(code);
  copyLink_->setObjectName("copyLink");
  right->addWidget(copyLink_, 0, Qt::AlignHCenter);
  showNewCode_ = new QPushButton(code);
  showNewCode_->setObjectName("showNewCode");
  right->addWidget(showNewCode_, 0, Qt::AlignHCenter);
  right->addStretch();
  row->addWidget(code, 0, Qt::AlignTop);
  outer->addWidget(pairing);

  // The confirmation; of the two pages, the window shows one and takes its size only.
  auto* paired = pairedPage_ = new QWidget(this);
  paired->hide();
  paired->setFixedWidth(520);
  auto* column = new QVBoxLayout(paired);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* check = new QLabel(paired);
  check->setPixmap(symbolIcon("checkmark.circle.fill", QColor(0x2f, 0xa8, 0x4f)).pixmap(56, 56));
  check->setAlignment(Qt::AlignHCenter);
  column->addWidget(check);
  pairedTitle_ = new WrappingLabel(paired);
  pairedTitle_->setObjectName("pairedTitle");
  pairedTitle_->setFont(titleFont(pairedTitle_->font()));
  pairedTitle_->setAlignment(Qt::AlignHCenter);
  column->addWidget(pairedTitle_);
  auto* select = wrapped({}, paired, true);
  select->setObjectName("select");
  select->setAlignment(Qt::AlignHCenter);
  column->addWidget(select);
  auto* group = new QGroupBox(paired);
  group->setFixedWidth(440);
  auto* groupColumn = new QVBoxLayout(group);
  groupColumn->setContentsMargins(6, 6, 6, 6);
  groupColumn->setSpacing(6);
  acceptAutomatically_ = new QCheckBox(group);
  acceptAutomatically_->setObjectName("acceptAutomatically");
  groupColumn->addWidget(acceptAutomatically_);
  auto* explanation = wrapped({}, group, true);
  explanation->setObjectName("acceptExplanation");
  groupColumn->addWidget(explanation);
  // Centred by stretches, not by an alignment: a column lays an aligned item out at its
  // own width but asks it for its height at the column's width, which left the wrapping
  // explanation a line or two short.
  auto* groupRow = new QHBoxLayout;
  groupRow->addStretch();
  groupRow->addWidget(group);
  groupRow->addStretch();
  column->addLayout(groupRow);
  auto* done = new QPushButton(paired);
  done->setObjectName("done");
  done->setDefault(true);
  column->addWidget(done, 0, Qt::AlignHCenter);
  outer->addWidget(paired);

  connect(copyCode_, &QPushButton::clicked, this, [this] {
    if (state_.codeDigits) QApplication::clipboard()->setText(qt(*state_.codeDigits));
  });
  connect(newCode_, &QPushButton::clicked, this, &PairingWindow::renew);
  connect(showNewCode_, &QPushButton::clicked, this, &PairingWindow::renew);
  connect(copyLink_, &QPushButton::clicked, this, [this] {
    if (!state_.invitationLink) return;
    QApplication::clipboard()->setText(qt(*state_.invitationLink));
    copied_ = true;
    redraw();
  });
  // The switch shows what the model republishes, not what was clicked.
  connect(acceptAutomatically_, &QCheckBox::clicked, this, [this](bool on) {
    if (state_.lastPaired && actions_.setAcceptsAutomatically) {
      actions_.setAcceptsAutomatically(state_.lastPaired->deviceID, on);
    }
    drawn_.reset();
    redraw();
  });
  connect(done, &QPushButton::clicked, this, &QWidget::close);

  // Kept for the static texts that redraw() renews with the language.
  hint->setProperty("key", static_cast<int>(Key::pairingHint));
  select->setProperty("key", static_cast<int>(Key::pairedSelect));
  explanation->setProperty("key", static_cast<int>(Key::acceptDeviceExplanation));
  done->setProperty("key", static_cast<int>(Key::done));
  title->setProperty("key", static_cast<int>(Key::pairController));

  tick_.setTimerType(Qt::PreciseTimer);
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &PairingWindow::tick);
  tick_.start();
  tickTime_ = now_();
}

void PairingWindow::show(const ViewState& state) {
  state_ = state;
  redraw();
}

void PairingWindow::tick() {
  tickTime_ = now_();
  redraw();
}

void PairingWindow::renew() {
  copied_ = false;
  if (actions_.newInvitation) actions_.newInvitation();
  redraw();
}

void PairingWindow::redraw() {
  content_ = pairingContent(state_, tickTime_);
  // Most model changes leave this window as it is; laying it out again for each would make
  // a busy model cost a frame.
  Drawn drawn{content_, copied_, prefersChinese(), state_.invitationLink, std::nullopt, false};
  if (state_.lastPaired) {
    drawn.pairedName = state_.lastPaired->name;
    drawn.pairedAccepts = state_.lastPaired->acceptsAutomatically;
  }
  if (drawn == drawn_) return;
  drawn_ = std::move(drawn);
  for (auto* widget : findChildren<QWidget*>()) {
    const QVariant key = widget->property("key");
    if (!key.isValid()) continue;
    const QString value = qt(text(static_cast<Key>(key.toInt())));
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(value);
    if (auto* button = qobject_cast<QPushButton*>(widget)) button->setText(value);
  }
  pairingPage_->setVisible(!content_.confirmation);
  pairedPage_->setVisible(content_.confirmation);
  if (content_.confirmation) {
    pairedTitle_->setText(qt(interface_texts::pairedWith(state_.lastPaired->name)));
    acceptAutomatically_->setText(qt(text(Key::acceptDeviceAutomatically)));
    acceptAutomatically_->setChecked(state_.lastPaired->acceptsAutomatically);
  }

  const bool codeShown = content_.code == PairingContent::Code::shown;
  QFont codeFont = font();
  if (codeShown) {
    codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    codeFont.setPointSize(24);
    codeFont.setWeight(QFont::DemiBold);
  }
  codeText_->setFont(codeFont);
  codeText_->setForegroundRole(content_.code == PairingContent::Code::unavailable ? QPalette::PlaceholderText
                                                                                  : QPalette::WindowText);
  activity_->setVisible(content_.code == PairingContent::Code::preparing);
  enterCode_->setVisible(codeShown);
  enterCode_->setText(qt(text(Key::enterCode)));
  codeText_->setText(qt(content_.codeText));
  copyCode_->setVisible(codeShown);
  copyCode_->setToolTip(qt(text(Key::copyCode)));
  copyCode_->setAccessibleName(qt(text(Key::copyCode)));
  codeCountdown_->setVisible(codeShown);
  codeCountdown_->setText(qt(codeShown ? content_.codeCountdown : ""));
  newCode_->setText(qt(text(Key::generateNewCode)));
  newCode_->setEnabled(content_.newCodeEnabled);

  const bool linkShown = content_.link == PairingContent::Link::shown;
  if (linkShown) {
    // The code of one link is always the same picture; it is drawn once per invitation.
    if (qrLink_ != *state_.invitationLink || qr_->pixmap().isNull()) {
      qrLink_ = *state_.invitationLink;
      const QImage image = qrImage(qrLink_);
      qr_->setStyleSheet("background: white; border-radius: 10px;");
      qr_->setPixmap(image.isNull() ? QPixmap()
                                    : QPixmap::fromImage(image.scaled(230, 230, Qt::IgnoreAspectRatio,
                                                                      Qt::FastTransformation)));
    }
  } else {
    qrLink_.clear();
    qr_->setStyleSheet({});
    qr_->setPixmap(symbolIcon("qrcode", palette().color(QPalette::PlaceholderText)).pixmap(96, 96));
  }
  linkText_->setText(qt(content_.linkText));
  copyLink_->setVisible(linkShown);
  copyLink_->setText(qt(text(copied_ ? Key::copied : Key::copyLink)));
  showNewCode_->setVisible(!linkShown);
  showNewCode_->setText(qt(text(Key::showNewCode)));
  showNewCode_->setEnabled(content_.showNewCodeEnabled);
  // A changed text's new size reaches the window one widget per turn of the event loop; the
  // window takes the size of all of them at once, before it is placed or painted.
  for (auto* widget : findChildren<QWidget*>()) widget->updateGeometry();
  layout()->activate();
}

void PairingWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) prepareForMapping(*this, WindowKind::pairing);
}

void PairingWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  emit closed();
}

}  // namespace helper

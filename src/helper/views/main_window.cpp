#include "helper/views/main_window.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "helper/views/interface_texts.h"
#include "helper/views/qt_text.h"
#include "helper/views/symbol_icon.h"

namespace helper {

using interface_texts::Key;
using interface_texts::text;

namespace {

QColor toneColor(StatusRowContent::Tone tone) {
  switch (tone) {
    case StatusRowContent::Tone::green: return QColor(0x2f, 0xa8, 0x4f);
    case StatusRowContent::Tone::orange: return QColor(0xe8, 0x8a, 0x00);
    case StatusRowContent::Tone::red: return QColor(0xd9, 0x3b, 0x3b);
    case StatusRowContent::Tone::secondary: break;
  }
  return QGuiApplication::palette().color(QPalette::PlaceholderText);
}

QLabel* caption(const QString& content, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  label->setWordWrap(true);
  label->setForegroundRole(QPalette::PlaceholderText);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  return label;
}

void clear(QVBoxLayout* layout) {
  // takeAt() hands the item over; its widget goes once the current event is done.
  while (std::unique_ptr<QLayoutItem> item{layout->takeAt(0)}) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
  }
}

QWidget* statusRow(const StatusRowContent& row, std::function<void()> action, QWidget* parent) {
  auto* widget = new QWidget(parent);
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* symbol = new QLabel(widget);
  symbol->setFixedWidth(20);
  symbol->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  symbol->setPixmap(symbolIcon(row.symbol, toneColor(row.tone)).pixmap(16, 16));
  layout->addWidget(symbol, 0, Qt::AlignTop);
  auto* title = new QLabel(qt(row.title), widget);
  title->setFixedWidth(110);
  layout->addWidget(title, 0, Qt::AlignTop);
  auto* value = new QLabel(qt(row.value), widget);
  value->setWordWrap(true);
  value->setObjectName("value");
  if (row.tone == StatusRowContent::Tone::secondary) value->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(value, 1, Qt::AlignTop);
  if (!row.action.empty()) {
    auto* button = new QPushButton(qt(row.action), widget);
    QObject::connect(button, &QPushButton::clicked, widget, [action = std::move(action)] {
      if (action) action();
    });
    layout->addWidget(button, 0, Qt::AlignTop);
  }
  return widget;
}

QVBoxLayout* section(QVBoxLayout* column, QWidget* parent, Key title, Key note) {
  auto* box = new QGroupBox(qt(text(title)), parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(10);
  auto* rows = new QVBoxLayout;
  rows->setSpacing(10);
  layout->addLayout(rows);
  layout->addWidget(caption(qt(text(note)), box));
  column->addWidget(box);
  return rows;
}

}  // namespace

MainWindow::MainWindow(MainActions actions, QWidget* parent)
    : QWidget(parent, Qt::Window), actions_(std::move(actions)) {
  setWindowTitle(qt(text(Key::mainTitle)));
  setWindowFlag(Qt::WindowMinimizeButtonHint, false);
  setMinimumSize(540, 600);
  resize(560, 660);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);
  scroll->setWidget(content);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  auto* icon = new QLabel(content);
  icon->setPixmap(symbolIcon("display").pixmap(56, 56));
  header->addWidget(icon);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* title = new QLabel(qt(text(Key::mainTitle)), content);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  names->addWidget(title);
  computer_ = new QLabel(content);
  computer_->setObjectName("computer");
  computer_->setForegroundRole(QPalette::PlaceholderText);
  names->addWidget(computer_);
  version_ = caption({}, content);
  version_->setObjectName("version");
  names->addWidget(version_);
  header->addLayout(names, 1);
  pair_ = new QPushButton(symbolIcon("qrcode"), {}, content);
  pair_->setObjectName("pair");
  pair_->setDefault(true);
  connect(pair_, &QPushButton::clicked, this, [this] {
    if (actions_.showPairing) actions_.showPairing();
  });
  header->addWidget(pair_);
  column->addLayout(header);

  statusRows_ = section(column, content, Key::statusSection, Key::serverNote);
  permissionRows_ = section(column, content, Key::permissionsSection, Key::permissionsNote);
  column->addStretch();
}

void MainWindow::show(const ViewState& state) {
  computer_->setText(qt(interface_texts::thisComputer(state.computerName)));
  version_->setText(qt(interface_texts::version(state.version)));
  pair_->setText(qt(text(Key::pairDeviceButton)));
  pair_->setEnabled(state.status.kind == tunnel::TunnelHostStatus::Case::online);

  clear(statusRows_);
  for (const auto& row : statusRows(state)) {
    // Only the Screen Sharing row carries a button.
    statusRows_->addWidget(statusRow(row, actions_.openSharingSettings, this));
  }
  clear(permissionRows_);
  const auto permissions = permissionRows(state);
  permissionRows_->addWidget(statusRow(permissions[0], actions_.requestScreenRecording, this));
  permissionRows_->addWidget(statusRow(permissions[1], actions_.requestInputControl, this));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  emit closed();
}

}  // namespace helper

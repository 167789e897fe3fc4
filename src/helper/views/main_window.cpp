#include "helper/views/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <utility>

#include "helper/preferred_language.h"
#include "helper/views/interface_texts.h"
#include "helper/views/qt_text.h"
#include "helper/views/symbol_icon.h"
#include "helper/views/window_style.h"
#include "helper/views/wrapping_label.h"

namespace helper {

using interface_texts::Key;
using interface_texts::text;

namespace {

const QColor kGreen(0x2f, 0xa8, 0x4f);
const QColor kOrange(0xe8, 0x8a, 0x00);
const QColor kRed(0xd9, 0x3b, 0x3b);

// The width of a line of the removal question, in ems of its font.
constexpr int kQuestionEms = 20;

QColor toneColor(StatusRowContent::Tone tone) {
  switch (tone) {
    case StatusRowContent::Tone::green: return kGreen;
    case StatusRowContent::Tone::orange: return kOrange;
    case StatusRowContent::Tone::red: return kRed;
    case StatusRowContent::Tone::secondary: break;
  }
  return QGuiApplication::palette().color(QPalette::PlaceholderText);
}

void setTextColor(QWidget* widget, const QColor& color) {
  // Over a secondary role the caption may have chosen.
  widget->setForegroundRole(QPalette::WindowText);
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

QFont scaled(QFont font, double factor, QFont::Weight weight = QFont::Normal) {
  font.setPointSizeF(font.pointSizeF() * factor);
  font.setWeight(weight);
  return font;
}

QLabel* caption(const QString& content, QWidget* parent) {
  auto* label = new WrappingLabel(content, parent);
  label->setForegroundRole(QPalette::PlaceholderText);
  label->setFont(scaled(label->font(), 0.85));
  return label;
}

QLabel* symbolLabel(const std::string& symbol, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setFixedWidth(20);
  label->setAlignment(Qt::AlignCenter);
  label->setPixmap(symbolIcon(symbol, color).pixmap(16, 16));
  label->setProperty("symbol", QString::fromStdString(symbol));
  return label;
}

QWidget* bareRow(QWidget* parent, QHBoxLayout*& layout) {
  auto* row = new QWidget(parent);
  layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  return row;
}

void clear(QVBoxLayout* layout) {
  // takeAt() hands the item over; its widget goes once the current event is done, since the
  // button that asked for the change may be the one going.
  while (std::unique_ptr<QLayoutItem> item{layout->takeAt(0)}) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
  }
}

// Rows come and go while the window is up; shown at once, not at the next turn of the
// event loop, so that the repaint that follows a change already draws them.
void addRow(QVBoxLayout* rows, QWidget* row) {
  rows->addWidget(row);
  row->show();
}

// What an empty list says instead: body-sized, in the secondary colour.
QLabel* emptyList(Key key, QWidget* parent) {
  auto* label = new WrappingLabel(qt(text(key)), parent);
  label->setForegroundRole(QPalette::PlaceholderText);
  label->setObjectName("empty");
  return label;
}

// A group box whose rows are the returned column, padded by 6 on every side.
QGroupBox* section(QWidget* parent, int spacing, QVBoxLayout*& rows) {
  auto* box = new QGroupBox(parent);
  // Opaque: a section that a row above it pushes down is moved by copying its pixels,
  // not painted again with every text in it.
  box->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(spacing);
  rows = new QVBoxLayout;
  rows->setSpacing(spacing);
  layout->addLayout(rows);
  return box;
}

// Keeps a wrapping label at the tallest height it has had at its current width, so that a
// value that alternates between one and two lines, as Screen Sharing's does while the
// desktop is probed again and again, repaints itself and moves nothing else in the window.
class SteadyHeight : public QObject {
 public:
  explicit SteadyHeight(QLabel* label) : QObject(label), label_(label) { label->installEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Resize) return false;
    const QSize size = static_cast<QResizeEvent*>(event)->size();
    if (size.width() != width_) {
      // A new width: what the text needs there, not what the old width left behind.
      width_ = size.width();
      label_->setMinimumHeight(std::max(0, label_->heightForWidth(width_)));
    } else if (size.height() > label_->minimumHeight()) {
      label_->setMinimumHeight(size.height());
    }
    return false;
  }

 private:
  QLabel* label_;
  int width_ = -1;
};

// A row of the status or the permissions section; fillStatusRow() gives it its content.
QWidget* statusRow(std::function<void()> action, QWidget* parent) {
  QHBoxLayout* layout;
  QWidget* row = bareRow(parent, layout);
  auto* symbol = new QLabel(row);
  symbol->setObjectName("symbol");
  symbol->setFixedWidth(20);
  symbol->setAlignment(Qt::AlignCenter);
  layout->addWidget(symbol, 0, Qt::AlignTop);
  auto* title = new WrappingLabel(row);
  title->setObjectName("title");
  title->setFixedWidth(110);
  layout->addWidget(title, 0, Qt::AlignTop);
  auto* value = new WrappingLabel(row);
  value->setObjectName("value");
  new SteadyHeight(value);
  layout->addWidget(value, 1, Qt::AlignTop);
  auto* button = new QPushButton(row);
  button->setObjectName("action");
  QObject::connect(button, &QPushButton::clicked, row, [action = std::move(action)] {
    if (action) action();
  });
  layout->addWidget(button, 0, Qt::AlignTop);
  return row;
}

// In place, so that a change of one value repaints that value and moves nothing else.
void fillStatusRow(QWidget* row, const StatusRowContent& content) {
  auto* symbol = row->findChild<QLabel*>("symbol");
  symbol->setPixmap(symbolIcon(content.symbol, toneColor(content.tone)).pixmap(16, 16));
  symbol->setProperty("symbol", QString::fromStdString(content.symbol));
  row->findChild<QLabel*>("title")->setText(qt(content.title));
  auto* value = row->findChild<QLabel*>("value");
  value->setText(qt(content.value));
  value->setForegroundRole(content.tone == StatusRowContent::Tone::secondary ? QPalette::PlaceholderText
                                                                             : QPalette::WindowText);
  auto* button = row->findChild<QPushButton*>("action");
  // Once shown, the button keeps its text and its place while hidden: the value beside it
  // keeps its width and so its wrapping.
  if (!content.action.empty()) {
    button->setText(qt(content.action));
    QSizePolicy policy = button->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    button->setSizePolicy(policy);
  }
  button->setVisible(!content.action.empty());
}

// A name above a caption-sized detail line, 2 apart.
QVBoxLayout* nameAndDetail(const std::string& name, const std::string& detail, const QColor* detailColor,
                           QWidget* parent) {
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  auto* title = new WrappingLabel(qt(name), parent);
  title->setObjectName("name");
  title->setFont(scaled(title->font(), 1.0, QFont::Medium));
  column->addWidget(title);
  auto* line = caption(qt(detail), parent);
  line->setObjectName("detail");
  if (detailColor) setTextColor(line, *detailColor);
  column->addWidget(line);
  return column;
}

void makeProminent(QPushButton* button) {
  QPalette palette = button->palette();
  palette.setColor(QPalette::Button, palette.color(QPalette::Highlight));
  palette.setColor(QPalette::ButtonText, palette.color(QPalette::HighlightedText));
  button->setPalette(palette);
}

// The widgets that take the focus by Tab, in the order the layouts show them.
void focusOrder(QLayout* layout, std::vector<QWidget*>& widgets) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QLayout* inner = item->layout()) {
      focusOrder(inner, widgets);
    } else if (QWidget* widget = item->widget()) {
      if (widget->focusPolicy() & Qt::TabFocus) widgets.push_back(widget);
      if (widget->layout()) focusOrder(widget->layout(), widgets);
    }
  }
}

}  // namespace

MainWindow::MainWindow(std::function<double()> now, MainActions actions, QWidget* parent)
    : QWidget(parent, Qt::Window), now_(std::move(now)), actions_(std::move(actions)) {
  setWindowTitle(qt(text(Key::mainTitle)));
  setWindowIcon(applicationIcon());
  setWindowFlag(Qt::WindowMinimizeButtonHint, false);
  setMinimumSize(540, 600);
  resize(560, 660);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Tab goes from control to control, and the area scrolls to each; a stop on the area
  // itself would do nothing a user could see.
  scroll->setFocusPolicy(Qt::NoFocus);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  // Rows that come and go change the column's height; what stays on it is moved, not
  // painted again.
  content->setAttribute(Qt::WA_StaticContents);
  auto* column = new QVBoxLayout(content);
  column_ = column;
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);
  scroll->setWidget(content);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  auto* icon = new QLabel(content);
  icon->setPixmap(applicationIcon().pixmap(56, 56));
  header->addWidget(icon);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  title_ = textLabel(content);
  title_->setFont(scaled(title_->font(), 1.4, QFont::DemiBold));
  names->addWidget(title_);
  computer_ = new WrappingLabel(content);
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
  pair_->setMinimumHeight(34);
  connect(pair_, &QPushButton::clicked, this, [this] {
    if (actions_.showPairing) actions_.showPairing();
  });
  header->addWidget(pair_);
  column->addLayout(header);

  requestsBox_ = section(content, 8, requestRows_);
  requestsBox_->setObjectName("requests");
  requestsBox_->hide();
  column->addWidget(requestsBox_);

  // Everything under the requests in one opaque block: when a request comes or goes, the
  // block moves as one and its pixels are copied, where sections moved one by one would
  // each land on the next one's place and all be painted again.
  auto* below = new QWidget(content);
  below->setAutoFillBackground(true);
  auto* rest = new QVBoxLayout(below);
  rest->setContentsMargins(0, 0, 0, 0);
  rest->setSpacing(column->spacing());
  column->addWidget(below);

  statusBox_ = section(content, 10, statusRows_);
  statusNote_ = caption({}, statusBox_);
  statusBox_->layout()->addWidget(statusNote_);
  rest->addWidget(statusBox_);

  permissionsBox_ = section(content, 10, permissionRows_);
  permissionsBox_->setObjectName("permissions");
  permissionsNote_ = caption({}, permissionsBox_);
  permissionsNote_->setObjectName("permissionsNote");
  permissionsBox_->layout()->addWidget(permissionsNote_);
  rest->addWidget(permissionsBox_);

  connectionsBox_ = section(content, 10, connectionRows_);
  connectionsBox_->setObjectName("connections");
  rest->addWidget(connectionsBox_);

  devicesBox_ = section(content, 12, deviceRows_);
  devicesBox_->setObjectName("devices");
  rest->addWidget(devicesBox_);

  auto* footer = new QVBoxLayout;
  footer->setSpacing(14);
  {
    QHBoxLayout* layout;
    lastEventRow_ = bareRow(content, layout);
    QWidget* row = lastEventRow_;
    row->setObjectName("lastEventRow");
    layout->addWidget(symbolLabel("info.circle", QGuiApplication::palette().color(QPalette::PlaceholderText), row),
                      0, Qt::AlignTop);
    lastEventText_ = new WrappingLabel(row);
    lastEventText_->setObjectName("lastEvent");
    lastEventText_->setForegroundRole(QPalette::PlaceholderText);
    lastEventText_->setFont(scaled(lastEventText_->font(), 0.95));
    layout->addWidget(lastEventText_, 1);
    footer->addWidget(row);
  }
  QVBoxLayout* optionRows;
  optionsBox_ = section(content, 12, optionRows);
  runAtLogin_ = optionToggle(optionRows, "runAtLogin", [this](bool on) {
    if (actions_.setLaunchAtLogin) actions_.setLaunchAtLogin(on);
  });
  quitOnClose_ = optionToggle(optionRows, "quitOnClose", [this](bool on) {
    if (actions_.setQuitOnClose) actions_.setQuitOnClose(on);
  });
  problem_ = caption({}, optionsBox_);
  problem_->setObjectName("problem");
  setTextColor(problem_, kRed);
  optionRows->addWidget(problem_);
  footer->addWidget(optionsBox_);
  rest->addLayout(footer);
  column->addStretch();

  tick_.setTimerType(Qt::PreciseTimer);
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &MainWindow::tick);
  tick_.start();
  tickTime_ = now_();
}

MainWindow::~MainWindow() = default;

MainWindow::Toggle MainWindow::optionToggle(QVBoxLayout* rows, const char* name, std::function<void(bool)> change) {
  QWidget* parent = rows->parentWidget();
  QHBoxLayout* layout;
  QWidget* row = bareRow(parent, layout);
  layout->setSpacing(12);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  Toggle toggle{textLabel(row), caption({}, row), new QCheckBox(row)};
  toggle.detail->setObjectName("detail");
  column->addWidget(toggle.title);
  column->addWidget(toggle.detail);
  layout->addLayout(column, 1);
  toggle.control->setObjectName(name);
  layout->addWidget(toggle.control, 0, Qt::AlignTop);
  rows->addWidget(row);
  // The switch shows what the model keeps, which the redraw after the change brings.
  connect(toggle.control, &QCheckBox::clicked, this, [this, change = std::move(change)](bool on) {
    change(on);
    redraw();
  });
  return toggle;
}

void MainWindow::show(const ViewState& state) {
  state_ = state;
  redraw();
}

void MainWindow::tick() {
  tickTime_ = now_();
  redraw();
}

void MainWindow::redraw() {
  // The sections compare what they show; a change of language changes all of it.
  if (const bool chinese = prefersChinese(); chinese != shownChinese_) {
    shownChinese_ = chinese;
    shownStatus_.reset();
    shownPermissions_.reset();
    shownRequests_.reset();
    shownConnections_.reset();
    shownDevices_.reset();
  }
  title_->setText(qt(text(Key::mainTitle)));
  computer_->setText(qt(interface_texts::thisComputer(state_.computerName)));
  version_->setText(qt(interface_texts::version(state_.version)));
  pair_->setText(qt(text(Key::pairDeviceButton)));
  pair_->setEnabled(state_.status.kind == tunnel::TunnelHostStatus::Case::online);

  drawRequests();

  statusBox_->setTitle(qt(text(Key::statusSection)));
  statusNote_->setText(qt(text(Key::serverNote)));
  drawStatusRows(statusRows(state_), shownStatus_, statusRowWidgets_, statusRows_, statusBox_,
                 {actions_.openSharingSettings, actions_.openSharingSettings, actions_.openSharingSettings});
  permissionsBox_->setTitle(qt(text(Key::permissionsSection)));
  permissionsNote_->setText(qt(text(Key::permissionsNote)));
  drawStatusRows(permissionRows(state_), shownPermissions_, permissionRowWidgets_, permissionRows_, permissionsBox_,
                 {actions_.requestScreenRecording, actions_.requestInputControl});

  drawConnections();
  drawDevices();
  drawFooter();
  if (rowsRebuilt_) {
    // Rows made after the window would otherwise come last in Tab's order, after the
    // options at the bottom.
    rowsRebuilt_ = false;
    std::vector<QWidget*> chain;
    focusOrder(column_, chain);
    for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
  }
}

void MainWindow::drawStatusRows(std::vector<StatusRowContent> rows, std::optional<std::vector<StatusRowContent>>& shown,
                                std::vector<QWidget*>& widgets, QVBoxLayout* layout, QWidget* box,
                                std::vector<std::function<void()>> actions) {
  if (rows == shown) return;
  if (widgets.size() != rows.size()) {
    rowsRebuilt_ = true;
    clear(layout);
    widgets.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      widgets.push_back(statusRow(i < actions.size() ? actions[i] : nullptr, box));
      addRow(layout, widgets.back());
    }
    shown.reset();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!shown || (*shown)[i] != rows[i]) fillStatusRow(widgets[i], rows[i]);
  }
  shown = std::move(rows);
}

void MainWindow::drawRequests() {
  auto rows = requestRows(state_);
  if (rows == shownRequests_) return;
  rowsRebuilt_ = true;
  // Rebuilt hidden: a row shown into a box on the screen would lay the column out at once.
  requestsBox_->hide();
  clear(requestRows_);
  for (const auto& request : rows) {
    QHBoxLayout* layout;
    QWidget* row = bareRow(requestsBox_, layout);
    row->setObjectName("request");
    layout->addWidget(symbolLabel("bell.badge.fill", kOrange, row));
    auto* label = new WrappingLabel(qt(request.text), row);
    label->setObjectName("text");
    setTextColor(label, kOrange);
    layout->addWidget(label, 1);
    auto* decline = new QPushButton(qt(text(Key::decline)), row);
    decline->setObjectName("decline");
    auto* accept = new QPushButton(qt(text(Key::accept)), row);
    accept->setObjectName("accept");
    makeProminent(accept);
    for (auto [button, yes] : {std::pair{decline, false}, std::pair{accept, true}}) {
      connect(button, &QPushButton::clicked, this, [this, id = request.id, yes = yes] {
        if (actions_.answer) actions_.answer(id, yes);
      });
      layout->addWidget(button);
    }
    addRow(requestRows_, row);
  }
  if (!rows.empty()) showRequestsBox();
  shownRequests_ = std::move(rows);
}

// Showing a widget lays its parents out at once. Were the column still at its old height,
// that layout would squeeze the block under the requests to make room, and a block squeezed
// is painted again whole, where one that is only moved is a copy of its pixels; so the
// column is held at the height it is to have with the box while the box shows. A minimum,
// not a resize, which the scroll area would take back at once.
void MainWindow::showRequestsBox() {
  QWidget* content = column_->parentWidget();
  if (content->isVisible()) {
    requestsBox_->ensurePolished();
    const auto heightAt = [](const QWidget* widget, int width) {
      return widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
    };
    const QMargins margins = column_->contentsMargins();
    const int needed = heightAt(content, content->width()) + column_->spacing() +
                       heightAt(requestsBox_, content->width() - margins.left() - margins.right());
    if (needed > content->height()) {
      const int minimum = content->minimumHeight();
      content->setMinimumHeight(needed);
      requestsBox_->show();
      content->setMinimumHeight(minimum);
      return;
    }
  }
  requestsBox_->show();
}

void MainWindow::drawConnections() {
  connectionsBox_->setTitle(qt(text(Key::connectionsSection)));
  auto rows = connectionRows(state_, tickTime_);
  if (rows == shownConnections_) return;
  rowsRebuilt_ = true;
  clear(connectionRows_);
  if (rows.empty()) addRow(connectionRows_, emptyList(Key::noConnection, connectionsBox_));
  for (const auto& connection : rows) {
    QHBoxLayout* layout;
    QWidget* row = bareRow(connectionsBox_, layout);
    row->setObjectName("connection");
    layout->addWidget(symbolLabel("iphone", kGreen, row));
    layout->addLayout(nameAndDetail(connection.name, connection.detail, nullptr, row), 1);
    auto* disconnect = new QPushButton(qt(text(Key::disconnect)), row);
    disconnect->setObjectName("disconnect");
    connect(disconnect, &QPushButton::clicked, this, [this, id = connection.id] {
      if (actions_.disconnect) actions_.disconnect(id);
    });
    layout->addWidget(disconnect);
    addRow(connectionRows_, row);
  }
  shownConnections_ = std::move(rows);
}

void MainWindow::drawDevices() {
  devicesBox_->setTitle(qt(text(Key::devicesSection)));
  auto rows = deviceRows(state_);
  if (rows == shownDevices_) {
    syncDeviceSwitches();
    return;
  }
  rowsRebuilt_ = true;
  clear(deviceRows_);
  deviceSwitches_.clear();
  if (rows.empty()) addRow(deviceRows_, emptyList(Key::noDevice, devicesBox_));
  for (const auto& device : rows) {
    QHBoxLayout* layout;
    QWidget* row = bareRow(devicesBox_, layout);
    row->setObjectName("device");
    row->setProperty("deviceID", qt(device.deviceID));
    layout->addWidget(symbolLabel("iphone", QColor(), row));
    layout->addLayout(nameAndDetail(device.name, device.state, device.connected ? &kGreen : nullptr, row), 1);
    auto* automatic = new QCheckBox(qt(text(Key::acceptAutomatically)), row);
    automatic->setObjectName("acceptAutomatically");
    automatic->setFont(scaled(automatic->font(), 0.9));
    automatic->setChecked(device.acceptsAutomatically);
    connect(automatic, &QCheckBox::clicked, this, [this, id = device.deviceID](bool on) {
      if (actions_.setAcceptsAutomatically) actions_.setAcceptsAutomatically(id, on);
      syncDeviceSwitches();
    });
    layout->addWidget(automatic);
    deviceSwitches_[device.deviceID] = automatic;
    auto* remove = new QPushButton(qt(text(Key::remove)), row);
    remove->setObjectName("remove");
    remove->setFlat(true);
    setTextColor(remove, kRed);
    connect(remove, &QPushButton::clicked, this, [this, device] { confirmRemoval(device); });
    layout->addWidget(remove);
    addRow(deviceRows_, row);
  }
  if (!rows.empty()) {
    auto* note = caption(qt(text(Key::acceptAutomaticallyNote)), devicesBox_);
    note->setObjectName("note");
    addRow(deviceRows_, note);
  }
  shownDevices_ = std::move(rows);
}

void MainWindow::syncDeviceSwitches() {
  for (const auto& device : state_.devices) {
    if (const auto found = deviceSwitches_.find(device.deviceID); found != deviceSwitches_.end()) {
      found->second->setChecked(device.acceptsAutomatically);
    }
  }
}

void MainWindow::confirmRemoval(const DeviceRowContent& device) {
  if (confirmation_) return;
  removing_ = Removing{device.deviceID, device.name};
  auto* box = new QMessageBox(this);
  box->setObjectName("removalConfirmation");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  // The dialog grows to its question's longest line and to its title, measured in the font
  // of a title bar, and a device's name may be long and one word: the question gets lines of
  // about a short name's question, and the title, which has one line, is shortened in its
  // middle to as wide.
  const QString question = qt(interface_texts::removeTitle(device.name));
  const int width = QFontInfo(box->font()).pixelSize() * kQuestionEms;
  box->setWindowTitle(QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                          .elidedText(oneLine(question), Qt::ElideMiddle, width));
  box->setTextFormat(Qt::PlainText);
  box->setText(inLines(question, box->font(), width));
  box->setInformativeText(qt(text(Key::removeMessage)));
  QPushButton* remove = box->addButton(qt(text(Key::remove)), QMessageBox::DestructiveRole);
  remove->setObjectName("confirmRemove");
  setTextColor(remove, kRed);
  QPushButton* cancel = box->addButton(qt(text(Key::cancel)), QMessageBox::RejectRole);
  cancel->setObjectName("cancel");
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  // Every way the dialog ends, the button, Escape or its window's close button, ends here
  // once; only the destructive button removes, and with the device the dialog was shown for.
  connect(box, &QMessageBox::finished, this, [this, box, remove] {
    confirmation_ = nullptr;
    const std::optional<Removing> confirmed = std::exchange(removing_, std::nullopt);
    if (confirmed && box->clickedButton() == remove && actions_.revoke) actions_.revoke(confirmed->deviceID);
  });
  confirmation_ = box;
  box->open();
}

void MainWindow::drawFooter() {
  lastEventRow_->setVisible(state_.lastEvent.has_value());
  lastEventText_->setText(qt(state_.lastEvent.value_or("")));
  optionsBox_->setTitle(qt(text(Key::optionsSection)));
  runAtLogin_.title->setText(qt(text(Key::runAtLogin)));
  runAtLogin_.detail->setText(qt(text(Key::runAtLoginDetail)));
  runAtLogin_.control->setChecked(state_.launchAtLogin);
  runAtLogin_.control->setAccessibleName(runAtLogin_.title->text());
  quitOnClose_.title->setText(qt(text(Key::quitOnClose)));
  quitOnClose_.detail->setText(qt(text(Key::quitOnCloseDetail)));
  quitOnClose_.control->setChecked(state_.quitOnClose);
  quitOnClose_.control->setAccessibleName(quitOnClose_.title->text());
  problem_->setVisible(state_.problem.has_value());
  problem_->setText(qt(state_.problem.value_or("")));
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  prepareForMapping(*this, WindowKind::main);
  // Opened again from the tray, the window starts at its first control, as it did when new,
  // not at a row that may have gone or moved since.
  std::vector<QWidget*> chain;
  focusOrder(column_, chain);
  for (QWidget* widget : chain) {
    if (widget->isVisibleTo(this) && widget->isEnabled()) {
      widget->setFocus(Qt::TabFocusReason);
      findChild<QScrollArea*>()->ensureWidgetVisible(widget);
      return;
    }
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  emit closed();
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  emit frameChanged();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  emit frameChanged();
}

}  // namespace helper

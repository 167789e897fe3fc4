#include "helper/views/tray_menu.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextDocument>
#include <QWidgetAction>

#include "platform/desktop/status_notifier_watch.h"
#include "platform/x11/tray_manager_watch.h"

#include "helper/views/interface_texts.h"
#include "helper/views/qt_text.h"
#include "helper/views/symbol_icon.h"
#include "helper/views/wrapping_label.h"

namespace helper {
namespace {

QColor statusColor(const std::string& symbol) {
  if (symbol == "checkmark.circle.fill") return QColor(0x2f, 0xa8, 0x4f);
  if (symbol == "xmark.circle.fill") return QColor(0xd9, 0x3b, 0x3b);
  if (symbol == "exclamationmark.triangle.fill") return QColor(0xe8, 0x8a, 0x00);
  return {};
}

// What the panel has for a text beside its symbol.
constexpr int kPanelTextWidth = 260;
// The width of a connection's row, whose name the row shortens to keep the panel's width.
constexpr int kRowWidth = 220;
QWidget* menuLabel(MenuEntry::Kind kind, const QString& content, const QIcon& icon) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 4, 8, 4);
  if (!icon.isNull()) {
    auto* symbol = new QLabel(row);
    symbol->setPixmap(icon.pixmap(16, 16));
    layout->addWidget(symbol, 0, Qt::AlignTop);
  }
  // Only the status line and a connection's whole row wrap: the menu gives its rows the height
  // their labels hint at, and a short wrapping label hints at two lines, which would stand its
  // one line off its symbol.
  const bool wraps = kind == MenuEntry::Kind::status || kind == MenuEntry::Kind::connection;
  QLabel* text = wraps ? new WrappingLabel(content, row) : textLabel(content, row);
  text->setObjectName("label");
  QFont font = text->font();
  if (kind == MenuEntry::Kind::title) font.setBold(true);
  if (kind == MenuEntry::Kind::version) {
    font.setPointSizeF(font.pointSizeF() * 0.85);
    text->setForegroundRole(QPalette::PlaceholderText);
  }
  text->setFont(font);
  // Wrapping labels need a width to wrap at; the panel is 300 wide.
  text->setMinimumWidth(wraps ? kPanelTextWidth : 0);
  layout->addWidget(text, 1);
  return row;
}

}  // namespace

QString trayToolTip(const std::string& text, bool statusNotifier) {
  const QString characters = qt(text);
  if (statusNotifier || !Qt::mightBeRichText(characters)) return characters;
  return Qt::convertFromPlainText(characters, Qt::WhiteSpaceNoWrap);
}

void fillMenu(QMenu& menu, const std::vector<MenuEntry>& entries, const TrayActions& actions) {
  using Kind = MenuEntry::Kind;
  menu.clear();
  for (const auto& entry : entries) {
    if (entry.kind == Kind::divider) {
      menu.addSeparator();
      continue;
    }
    const QIcon icon = entry.symbol.empty() ? QIcon() : symbolIcon(entry.symbol, statusColor(entry.symbol));
    if (entry.kind == Kind::connection) {
      // A menu row holds one action; the connection's Disconnect sits in its submenu. A long
      // name is shortened in its middle, which keeps both its ends and the route, and the
      // submenu, which opens as the pointer comes to the row, shows the whole row above
      // Disconnect. (A tool tip would not show: the open submenu takes the pointer's events.)
      const QString whole = oneLine(qt(entry.text));
      const QString shown = menu.fontMetrics().elidedText(whole, Qt::ElideMiddle, kRowWidth);
      QMenu* row = menu.addMenu(icon, menuText(shown));
      if (shown != whole) {
        auto* name = new QWidgetAction(row);
        name->setDefaultWidget(menuLabel(Kind::connection, whole, QIcon()));
        row->addAction(name);
        row->addSeparator();
      }
      QAction* disconnect = row->addAction(menuText(interface_texts::text(interface_texts::Key::disconnect)));
      QObject::connect(disconnect, &QAction::triggered, [id = entry.connection, actions] {
        if (actions.disconnect) actions.disconnect(id);
      });
      continue;
    }
    std::function<void()> run;
    switch (entry.kind) {
      case Kind::requests: run = actions.showRequests; break;
      case Kind::openMain: run = actions.showMain; break;
      case Kind::pair: run = actions.showPairing; break;
      case Kind::quit: run = actions.quit; break;
      default: {
        // Labels: a disabled action would grey the status colour out, so they are widgets.
        auto* label = new QWidgetAction(&menu);
        label->setDefaultWidget(menuLabel(entry.kind, qt(entry.text), icon));
        menu.addAction(label);
        continue;
      }
    }
    QAction* action = menu.addAction(icon, menuText(entry.text));
    action->setEnabled(entry.enabled);
    QObject::connect(action, &QAction::triggered, [run] {
      if (run) run();
    });
  }
}

TrayMenu::TrayMenu(TrayActions actions, QObject* parent) : QObject(parent), actions_(std::move(actions)) {
  symbol_ = "display";
  connect(&menu_, &QMenu::aboutToShow, this, &TrayMenu::refill);
  watchForTray();
}

TrayMenu::~TrayMenu() = default;

void TrayMenu::refill() {
  if (wanted_ == shown_) return;
  fillMenu(menu_, wanted_, actions_);
  shown_ = wanted_;
}

// At login the tray host often starts after the helper. Both kinds of host say when they
// come, so the helper waits for that instead of looking again and again.
void TrayMenu::watchForTray() {
  const auto queueDock = [this] {
    if (dockQueued_) return;
    dockQueued_ = true;
    // Out of the watch's own call, which docking may end.
    QMetaObject::invokeMethod(this, &TrayMenu::dock, Qt::QueuedConnection);
  };
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    try {
      trayManager_ = std::make_unique<platform::x11::TrayManagerWatch>();
      trayManagerNotifier_ = std::make_unique<QSocketNotifier>(trayManager_->fileDescriptor(), QSocketNotifier::Read);
      connect(trayManagerNotifier_.get(), &QSocketNotifier::activated, this, [this, queueDock] {
        if (trayManager_->arrived()) queueDock();
        // A display that has gone keeps the descriptor readable and brings nothing more.
        if (trayManager_->broken()) trayManagerNotifier_->setEnabled(false);
      });
      if (trayManager_->present() || trayManager_->arrived()) queueDock();
    } catch (const platform::x11::XcbError&) {
      trayManager_.reset();
    }
  }
  notifierHost_ = std::make_unique<platform::StatusNotifierWatch>(queueDock);
}

void TrayMenu::dock() {
  dockQueued_ = false;
  if (icon_) return;
  // Asked just before Qt asks the same, for the one answer it keeps.
  if (!statusNotifier_) statusNotifier_ = platform::StatusNotifierWatch::hostRegistered();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  icon_ = std::make_unique<QSystemTrayIcon>(tileIcon(symbol_));
  icon_->setToolTip(trayToolTip(toolTip_, *statusNotifier_));
  icon_->setContextMenu(&menu_);
  // A left click opens the same menu where the tray reports it as a plain activation.
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
  });
  icon_->show();
  // From here Qt follows the tray itself, as it goes and comes back.
  trayManagerNotifier_.reset();
  trayManager_.reset();
  notifierHost_.reset();
}

void TrayMenu::show(const ViewState& state) {
  if (state.menuSymbol != symbol_) {
    symbol_ = state.menuSymbol;
    if (icon_) icon_->setIcon(tileIcon(symbol_));
  }
  if (state.statusText != toolTip_) {
    toolTip_ = state.statusText;
    if (icon_) icon_->setToolTip(trayToolTip(toolTip_, *statusNotifier_));
  }
  // Refilled only when an entry changed, and a closed menu only as it opens: a busy model
  // must neither rebuild an open menu under the pointer many times a second nor pay for a
  // menu nobody looks at.
  auto entries = menuEntries(state);
  if (entries == wanted_) return;
  wanted_ = std::move(entries);
  if (menu_.isVisible()) refill();
}

}  // namespace helper

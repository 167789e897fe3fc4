#include "helper/views/window_style.h"

#include <QGuiApplication>
#include <QWidget>

#include <memory>

#include "platform/x11/screen_colormap.h"
#include "platform/x11/window_manager_hints.h"

namespace helper {
namespace {

platform::x11::WindowStyle styleOf(WindowKind kind) {
  switch (kind) {
    case WindowKind::main: return {.resizable = true};
    case WindowKind::pairing: return {};
    case WindowKind::request: return {.dialog = true, .allWorkspaces = true, .above = true};
  }
  return {};
}

}  // namespace

void prepareForMapping(QWidget& window, WindowKind kind) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window.winId());
  // Qt's own connection, on the GUI thread: these requests go ahead of Qt's map request.
  static const auto hints =
      std::make_unique<platform::x11::WindowManagerHints>(connection, platform::x11::rootOf(connection, id));
  hints->prepare(id, styleOf(kind));
  platform::x11::useScreenColormap(connection, id);
}

}  // namespace helper

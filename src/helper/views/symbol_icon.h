#pragma once

// The interface's symbols, drawn for the helper as SVG and known by the names the model and
// the views use ("display", "bell.badge", …). Each icon renders sharp at 1× and 2× scale; an
// unknown name gives an empty icon.

#include <QColor>
#include <QIcon>

#include <string_view>

namespace helper {

// `color` replaces the drawing's "currentColor"; the default is the text colour.
QIcon symbolIcon(std::string_view name, QColor color = QColor());
bool hasSymbol(std::string_view name);

// The application's own icon, for its windows and its desktop entry, and its SVG source.
QIcon applicationIcon();
QByteArray applicationIconSvg();
// A symbol in white on the application's tile: the tray icon, legible on any panel. An
// unknown name gives the application icon.
QIcon tileIcon(std::string_view name);

}  // namespace helper

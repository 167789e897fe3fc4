#pragma once

// The views in each of the states the gallery renders, named as its pictures are: the request
// window, the pairing window, the tray menu, the main window and its removal confirmation.
// The views' layout tests lay out the same views, so a state added here is both looked at
// and checked.

#include <QString>
#include <QWidget>

#include <functional>

namespace helper::gallery {

// Calls `visit` with each view in its state, not yet shown; a view lives for its call only.
// The language is the one the environment chooses when the call begins.
void forEachView(const std::function<void(const QString& name, QWidget& view)>& visit);

}  // namespace helper::gallery

#pragma once

// The interface's texts are UTF-8 std::strings; Qt's widgets take QString.

#include <QString>

#include <string>

namespace helper {

inline QString qt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace helper

#pragma once

// The interface's texts are UTF-8 std::strings; Qt's widgets take QString. Some of what they
// show comes from outside, and is shown as the characters it holds: a paired device chose its
// own name, the computer's name is the system's, and an offline reason may be the server's.

#include <QLabel>
#include <QString>

#include <string>

namespace helper {

inline QString qt(const std::string& text) { return QString::fromStdString(text); }

// A label of `text` as characters: a label left to decide draws a text that looks like markup
// as markup, a device's name big enough to hide what is said around it.
inline QLabel* textLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}
inline QLabel* textLabel(QWidget* parent) { return textLabel(QString(), parent); }

// `text` on the one line a menu entry or a title bar has: a tab, a line feed or another break
// of a line shows as a space. A menu takes a tab for the start of its column of shortcuts,
// and would show the rest of a device's name there.
inline QString oneLine(QString text) {
  for (QChar& character : text) {
    if (character.isSpace() && character.category() != QChar::Separator_Space) character = u' ';
  }
  return text;
}

// A menu entry's text as it stands, on one line: a menu takes "&" for the mark of the letter
// that chooses the entry, and shows neither.
inline QString menuText(const QString& text) { return oneLine(text).replace(u'&', QStringLiteral("&&")); }
inline QString menuText(const std::string& text) { return menuText(qt(text)); }

}  // namespace helper
